// imgstamp [--sync] STACK HEAP INPUT OUTPUT
// imgstamp --in-place STACK HEAP IMAGE
// imgstamp --show IMAGE
// imgstamp --check STACK HEAP IMAGE
// imgstamp --help | --version
//
// Copies the INPUT image to OUTPUT with the stack address and heap size header fields set from two
// hexadecimal values (and with --sync, makes the new OUTPUT last a power cut); or sets them in
// IMAGE where it stands; or prints them, or checks them. Every message and exit status of the tool
// is here.
//
// The four-argument form writes its messages to standard output, not standard error: that is where
// the scripts and build rules that call this tool have always looked for them. Those other than the
// usage line are Japanese, in Shift_JIS, for the Windows consoles the tool was first written for;
// they are kept as byte escapes so that no editor or compiler can re-encode them. The other forms
// are new, and follow the usual convention of commands instead: their refusals are one English line
// on standard error, so that standard output only ever holds what was asked for.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "field_value.hpp"
#include "header_fields.hpp"
#include "image_patch.hpp"
#include "in_place.hpp"
#include "input_image.hpp"
#include "output_file.hpp"
#include "run_guard.hpp"
#include "same_file.hpp"

namespace {

// The argument names are spelled as they always have been; scripts may match the line.
constexpr char usage_text[] = "Usage:IMGSTAMP stack_address heep_size intput output\n";

// 入力ファイルがありません: "there is no input file".
constexpr char no_input_text[] =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82"
    "\xF1\n";

// 入力ファイルと出力ファイルが同じです: "the input file and the output file are the same".
constexpr char same_file_text[] =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xC6\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83"
    "\x43\x83\x8B\x82\xAA\x93\xAF\x82\xB6\x82\xC5\x82\xB7\n";

// 出力ファイルを作成できません: "the output file cannot be created".
constexpr char cannot_create_text[] =
    "\x8F\x6F\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x8D\xEC\x90\xAC\x82\xC5\x82\xAB\x82"
    "\xDC\x82\xB9\x82\xF1\n";

// 入力ファイルを読み込めません: "the input file cannot be read".
constexpr char unreadable_input_text[] =
    "\x93\xFC\x97\xCD\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82"
    "\xDC\x82\xB9\x82\xF1\n";

// Reasons that the new forms give where the system gives none.
constexpr char not_regular_reason[] = "not a regular file";
constexpr char too_short_reason[] = "shorter than the 272-byte header";
constexpr char not_hex_reason[] = "not a hexadecimal value";
constexpr char planted_reason[] = "another user's, in a shared folder on the way";

// ASCII but for the refusals, which stand as the tool prints them: a user who sees them garbled on
// a UTF-8 terminal finds the same garbling here, beside what it means. No backslash and no tilde,
// which Shift_JIS reads as other characters.
constexpr char help_text[] =
    "Usage: imgstamp STACK HEAP INPUT OUTPUT\n"
    "       imgstamp --sync STACK HEAP INPUT OUTPUT\n"
    "       imgstamp --in-place STACK HEAP IMAGE\n"
    "       imgstamp --show IMAGE\n"
    "       imgstamp --check STACK HEAP IMAGE\n"
    "       imgstamp --help | --version\n"
    "\n"
    "Sets the stack address and the heap size in the header of a binary image: two\n"
    "4-byte fields, most significant byte first. Nothing else in it is checked.\n"
    "  STACK   the stack address, hexadecimal, written at offset 176 (0xB0)\n"
    "  HEAP    the heap size, hexadecimal, written at offset 268 (0x10C)\n"
    "  INPUT   the image to read; it is never changed\n"
    "  OUTPUT  the image to write, byte for byte INPUT but for the two fields. It\n"
    "          is written aside and takes OUTPUT's name once complete: OUTPUT is\n"
    "          the previous image or the new one, never a part. An INPUT shorter\n"
    "          than 272 bytes gets the fields after what it holds.\n"
    "  --sync  also syncs the new OUTPUT to the disk before it takes the name, and\n"
    "          the name after, so that it outlasts a power cut.\n"
    "  --in-place  sets the two fields in IMAGE itself, a regular file of at least\n"
    "          272 bytes, and changes nothing else of it.\n"
    "  --show  prints the two fields of IMAGE, which may be any readable file, as\n"
    "          \"SSSSSSSS HHHHHHHH\", ready to be given back:\n"
    "            imgstamp $(imgstamp --show old.img) new.img out.img\n"
    "  --check  ends with status 0 when IMAGE's two fields hold what a stamp with\n"
    "          STACK and HEAP writes, and with 1 otherwise, saying what it holds.\n"
    "\n"
    "Values are read as scanf's %x reads them: white space, an optional + or -, an\n"
    "optional 0x, then hexadecimal digits up to the first other character. Past\n"
    "eight significant digits a value saturates at 7FFFFFFF (80000000 after a -);\n"
    "otherwise a - negates it modulo 2^32, so -1 is FFFFFFFF.\n"
    "\n"
    "Refusals print one line on standard output, in Japanese as Shift_JIS bytes\n"
    "(on a UTF-8 terminal, read them through iconv -f SHIFT_JIS), and end with\n"
    "status 1. Each is shown here as it prints, then what it means:\n";

struct refusal {
  const char* text;
  const char* meaning;
};
constexpr refusal refusals[] = {
    {usage_text, "not one of the forms above, or a value with no digit; nothing is opened"},
    {no_input_text, "there is no input file: it cannot be opened, or it is a folder"},
    {same_file_text, "the input file and the output file are the same, by any name"},
    {cannot_create_text, "the output file cannot be created"},
    {unreadable_input_text, "the input file cannot be read; OUTPUT is as it was"},
};

constexpr char help_end_text[] =
    "--in-place, --show and --check print theirs on standard error, in English,\n"
    "as \"imgstamp: IMAGE: reason\" (or \"imgstamp: VALUE: not a hexadecimal\n"
    "value\"), end with status 1, and leave IMAGE as it was.\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    refused, as above\n"
    "  255  a write failed (the status -1): a full disk, a file-size limit, a closed\n"
    "       pipe. OUTPUT is as it was; the four-argument form prints nothing.\n"
    "A run that is interrupted or killed leaves OUTPUT as it was, and an interrupted\n"
    "one ends by that signal.\n"
    "Written in place (see the manual), OUTPUT is removed by a failed or an\n"
    "interrupted run, and left part-written by a killed one. With --sync, a 255\n"
    "may come after the rename: the new OUTPUT in place, not sure on the disk.\n"
    "\n"
    "The manual page tells the rest: man imgstamp\n";

constexpr char version_text[] =
    "imgstamp " IMGSTAMP_VERSION
    "\n"
    "Copyright (c) 2026 the imgstamp developers\n"
    "MIT License: you may use, copy, change and share it. There is NO WARRANTY.\n";

constexpr int refused_status = 1;
// What a failed close of the output gives, and so what any failed write gives: build tools such as
// make see a failure only through the exit status. A POSIX shell shows it as 255.
constexpr int write_failed_status = -1;

int refuse(const char* message) {
  std::fputs(message, stdout);
  return refused_status;
}

// Where a refusal goes: standard output, unless that is the input itself (imgstamp ... /dev/stdout
// >> in.img), which is never written, or OUTPUT (imgstamp ... /dev/stdout > out.img, or a shell's
// > out.img), whose image a message would break: standard error then takes it, or, where that is
// one of them too, nothing does. The input is known by its open stream once it is open, else by
// its name; OUTPUT by its name, and by the output's stream once that is open.
struct refusal_targets {
  const char* input_path;
  const file_identity* input;  // null until it is open
  const char* output_path;
  std::FILE* output;  // null until it is open
};

bool is_a_target(std::FILE* stream, const refusal_targets& targets) {
  const int fd = fileno(stream);
  bool input = false;
  if (targets.input) {
    input = descriptor_is_input(fd, *targets.input);
  } else {
    file_identity written;
    input = identify_descriptor(fd, &written) && name_is_input(targets.input_path, written);
  }
  const int output = targets.output ? fileno(targets.output) : -1;
  return input || descriptor_writes_file(fd, targets.output_path, output);
}

std::FILE* refusal_stream(const refusal_targets& targets) {
  if (!is_a_target(stdout, targets)) return stdout;
  return is_a_target(stderr, targets) ? nullptr : stderr;
}

void tell_refusal(const char* message, std::FILE* to) {
  if (to) std::fputs(message, to);
}

// Refuses before the input is opened, or where it cannot be.
int refuse_unread(const char* message, const char* input_path, const char* output_path) {
  tell_refusal(message, refusal_stream({input_path, nullptr, output_path, nullptr}));
  return refused_status;
}

// Closes the input, and refuses.
int refuse_reading(const char* message, const char* input_path, std::FILE* input,
                   const input_facts& facts, const char* output_path) {
  std::FILE* const to = refusal_stream({input_path, &facts.identity, output_path, nullptr});
  std::fclose(input);
  tell_refusal(message, to);
  return refused_status;
}

// The new forms' messages: "imgstamp: NAME: reason" on standard error, unless standard error
// writes the image that the form reads or stamps (2>>IMAGE): a refusal changes no file.
void tell_about(const char* image_path, const char* name, const char* reason) {
  if (image_path && descriptor_writes_file(fileno(stderr), image_path, -1)) return;
  std::fprintf(stderr, "imgstamp: %s: %s\n", name, reason);
}

void tell(const char* image_path, const char* reason) {
  tell_about(image_path, image_path, reason);
}

// What the printing forms end with: standard output must have taken all of it. image_path is the
// image that --show read, or null.
int finish_printing(const char* image_path = nullptr) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  tell_about(image_path, "standard output", std::strerror(errno));
  return write_failed_status;
}

bool is_option(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

int print_help() {
  prepare_signals();
  std::fputs(help_text, stdout);
  for (const refusal& r : refusals) {
    std::fputs("  ", stdout);
    std::fputs(r.text, stdout);
    std::printf("      %s\n", r.meaning);
  }
  std::fputs(help_end_text, stdout);
  return finish_printing();
}

int print_version() {
  prepare_signals();
  std::fputs(version_text, stdout);
  return finish_printing();
}

// Reads IMAGE's two fields as --show and --check read them: any readable file, of which the first
// 272 bytes alone are taken. Gives false, having said why, when it has no header to read.
bool read_fields_of(const char* image_path, header_fields* fields) {
  prepare_to_read(image_path);
  std::FILE* image = std::fopen(image_path, "rb");
  if (!image) {
    tell(image_path, std::strerror(errno));
    return false;
  }
  // Unbuffered: from a pipe, the 272 bytes of the header are all that is taken.
  std::setvbuf(image, nullptr, _IONBF, 0);
  const header_read got = read_header_fields(image, fields);
  const int error = errno;
  std::fclose(image);
  switch (got) {
    case header_read::ok:
      return true;
    case header_read::short_image:
      tell(image_path, too_short_reason);
      return false;
    case header_read::read_error:
      tell(image_path, std::strerror(error));
      return false;
  }
  return false;
}

// imgstamp --show IMAGE
int show_fields(const char* image_path) {
  prepare_signals();
  header_fields fields{};
  if (!read_fields_of(image_path, &fields)) return refused_status;
  std::printf("%08" PRIX32 " %08" PRIX32 "\n", fields.stack_address, fields.heap_size);
  return finish_printing(image_path);
}

// Both values, converted before any file is touched, so that a bad value changes nothing. False
// when either holds no digit.
bool read_values(const char* stack_text, const char* heap_text, header_fields* fields) {
  const auto stack_address = read_hex_word(stack_text);
  const auto heap_size = read_hex_word(heap_text);
  if (!stack_address || !heap_size) return false;
  *fields = {*stack_address, *heap_size};
  return true;
}

// The same for the newer forms, which name the value that holds no digit, in English, as their
// other refusals do.
bool read_values_or_tell(const char* stack_text, const char* heap_text, const char* image_path,
                         header_fields* fields) {
  if (read_values(stack_text, heap_text, fields)) return true;
  tell_about(image_path, read_hex_word(stack_text) ? heap_text : stack_text, not_hex_reason);
  return false;
}

// imgstamp --check STACK HEAP IMAGE: whether IMAGE holds what a stamp with these values writes.
int check_fields(const char* stack_text, const char* heap_text, const char* image_path) {
  header_fields wanted{};
  if (!read_values_or_tell(stack_text, heap_text, image_path, &wanted)) return refused_status;
  prepare_signals();
  header_fields held{};
  if (!read_fields_of(image_path, &held)) return refused_status;
  if (held.stack_address == wanted.stack_address && held.heap_size == wanted.heap_size) return 0;
  char holds[64];
  std::snprintf(holds, sizeof holds,
                "holds %08" PRIX32 " %08" PRIX32 ", not %08" PRIX32 " %08" PRIX32,
                held.stack_address, held.heap_size, wanted.stack_address, wanted.heap_size);
  tell(image_path, holds);
  return refused_status;
}

// imgstamp --in-place STACK HEAP IMAGE
int stamp_in_place_form(const char* stack_text, const char* heap_text, const char* image_path) {
  header_fields fields{};
  if (!read_values_or_tell(stack_text, heap_text, image_path, &fields)) return refused_status;

  prepare_signals();
  const in_place_outcome outcome = stamp_in_place(image_path, fields);
  switch (outcome.result) {
    case in_place_result::stamped:
      return 0;
    case in_place_result::not_regular:
      tell(image_path, not_regular_reason);
      return refused_status;
    case in_place_result::planted:
      tell(image_path, planted_reason);
      return refused_status;
    case in_place_result::too_short:
      tell(image_path, too_short_reason);
      return refused_status;
    case in_place_result::cannot_open:
    case in_place_result::read_error:
      tell(image_path, system_error_text(outcome.error));
      return refused_status;
    case in_place_result::write_error:
      tell(image_path, system_error_text(outcome.error));
      return write_failed_status;
  }
  return write_failed_status;
}

// imgstamp [--sync] STACK HEAP INPUT OUTPUT
int stamp_copy(const char* stack_text, const char* heap_text, const char* input_path,
               const char* output_path, durability durable) {
  header_fields fields{};
  if (!read_values(stack_text, heap_text, &fields)) {
    return refuse_unread(usage_text, input_path, output_path);
  }

  prepare_signals();

  std::FILE* input = open_input_image(input_path);
  if (!input) return refuse_unread(no_input_text, input_path, output_path);

  // OUTPUT stays what it was until the new image is complete: the output is written aside, or,
  // where it cannot be, over OUTPUT, and then it is this run's to remove if the run fails.
  input_facts facts;
  look_at_input(input, &facts);
  output_file output;
  switch (open_output(output_path, facts, durable, &output)) {
    case output_status::opened:
      break;
    case output_status::same_as_input:
      return refuse_reading(same_file_text, input_path, input, facts, output_path);
    case output_status::cannot_create:
      return refuse_reading(cannot_create_text, input_path, input, facts, output_path);
  }

  const copy_result result = patch_image(input, output.stream, fields);
  std::FILE* const refusal_to =
      result == copy_result::read_error
          ? refusal_stream({input_path, &facts.identity, output_path, output.stream})
          : stdout;
  std::fclose(input);

  // The run is decided: OUTPUT becomes the complete image, or stays as it was.
  bool complete = false;
  if (result == copy_result::ok) {
    complete = commit_output(&output);
  } else {
    abandon_output(&output);
  }
  if (result == copy_result::read_error) {
    tell_refusal(unreadable_input_text, refusal_to);
    return refused_status;
  }
  return complete ? 0 : write_failed_status;
}

}  // namespace

// Each form is an argument vector that the four-argument form can only refuse, since its first
// argument holds no digit: every call that worked before works as it did.
int main(int argc, char* argv[]) {
  if (argc == 2 && is_option(argv[1], "--help")) return print_help();
  if (argc == 2 && is_option(argv[1], "--version")) return print_version();
  if (argc == 3 && is_option(argv[1], "--show")) return show_fields(argv[2]);
  if (argc == 5 && is_option(argv[1], "--in-place")) {
    return stamp_in_place_form(argv[2], argv[3], argv[4]);
  }
  if (argc == 5 && is_option(argv[1], "--check")) return check_fields(argv[2], argv[3], argv[4]);
  if (argc == 6 && is_option(argv[1], "--sync")) {
    return stamp_copy(argv[2], argv[3], argv[4], argv[5], durability::synced);
  }
  if (argc == 5) return stamp_copy(argv[1], argv[2], argv[3], argv[4], durability::filesystem);
  return refuse(usage_text);
}
