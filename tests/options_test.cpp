// The options beside the four-argument run: --help, --version, --show IMAGE and --in-place STACK
// HEAP IMAGE, run as the built tool, and every argument vector that is still refused.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

class Options : public Imgstamp {};

// The forms beside the four-argument run. Each is an argument vector that used to be refused with
// the usage line; every other vector still is, and the four-argument run is unchanged.
TEST_F(Options, RefusesEveryOtherVectorWithTheUsageLineAsBefore) {
  const std::string input = byte_pattern(300);
  write_file(path("in.img"), input);
  const std::string in = arg(path("in.img"));
  const std::string out = arg(path("out.img"));
  const std::vector<std::vector<std::string>> calls = {
      {"--show"},
      {"--help", "x"},
      {"--version", "1", "2", "3"},
      {"--bogus", "1", "2", "3"},
      {"--in-place", "1", "2"},
      {"--in-place", "1", "2", in, out},
      {"--show", in, out},
      {"-h"},
      {"--HELP"},
      {"--help "},
      {"help"},
      {"--"},
      {"--help", "1", in, out},
      {"--check", "1", "2"},
      {"--check", "1", "2", in, out},
      {"--sync", "1", "2", in},
      {"--sync", "1", "2", in, out, "x"},
      {"--sync", "x", "2", in, out},
      {"--sync", "--in-place", "1", "2", in},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_refused(run(args), usage_text);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(read_file(path("in.img")), input);
  }
  // Arguments that look like options but hold digits are values, as they always were.
  const Outcome r = run({"-0x10", "+100", in, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out.img")),
            stamped_layout(input, std::string("\xFF\xFF\xFF\xF0", 4), std::string("\0\0\1\0", 4)));
}

TEST_F(Options, StampsWithSyncAsWithout) {
  const std::string input = byte_pattern(70000);
  write_file(path("in.img"), input);
  write_file(path("out.img"), "the previous image");
  const Outcome r =
      run({"--sync", "801FFF00", "100000", arg(path("in.img")), arg(path("out.img"))});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out.img")), stamped_layout(input, stack_field, heap_field));
}

TEST_F(Options, PrintsHelpAndVersionOnStandardOutput) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(console_text("Usage: imgstamp STACK HEAP INPUT OUTPUT\n"), 0), 0u)
      << help.out;
  // Every form, both offsets, each refusal as it prints, the statuses and the manual.
  for (const std::string& part :
       {std::string("imgstamp --sync STACK HEAP INPUT OUTPUT"),
        std::string("imgstamp --in-place STACK HEAP IMAGE"), std::string("imgstamp --show IMAGE"),
        std::string("imgstamp --help | --version"), std::string("176 (0xB0)"),
        std::string("268 (0x10C)"), usage_text, no_input_text, same_file_text, cannot_create_text,
        unreadable_input_text, std::string("255"), std::string("man imgstamp")}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << "--help does not say: " << part;
  }

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1),
            console_text("imgstamp " IMGSTAMP_VERSION "\n"));
}

#ifndef _WIN32
// What the printing options could not print is a failed write: status 255, and a line that says
// why. A closed pipe is one too, as for the four-argument form, not a death by SIGPIPE.
TEST_F(Options, FailsPrintingThatCannotBeWritten) {
  write_file(path("app.img"), byte_pattern(300));
  for (const bool closed_pipe : {false, true}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"--show", arg(path("app.img"))}}) {
      SCOPED_TRACE(args[0] + (closed_pipe ? " into a closed pipe" : " into /dev/full"));
      Conditions conditions;
      int ends[2] = {-1, -1};
      std::string reason = "No space left on device";
      if (closed_pipe) {
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        conditions.stdout_fd = ends[1];
        reason = "Broken pipe";
      } else {
        conditions.stdout_fd = open("/dev/full", O_WRONLY);
        ASSERT_GE(conditions.stdout_fd, 0);
      }
      const Outcome r = run_with(args, conditions);
      close(conditions.stdout_fd);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, write_failed_status);
      EXPECT_EQ(r.err, "imgstamp: standard output: " + reason + "\n");
    }
  }
}

// Below a file-size limit under the header's end, a write would stop between the two fields: the
// image is left as it was, and the run fails as a write does.
TEST_F(Options, StampsInPlaceAllOrNothingUnderAFileSizeLimit) {
  const std::string image = byte_pattern(1000);
  write_file(path("app.img"), image);
  Conditions conditions;
  conditions.file_size_limit = 200;
  const Outcome r =
      run_with({"--in-place", "801FFF00", "100000", arg(path("app.img"))}, conditions);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, write_failed_status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "imgstamp: " + arg(path("app.img")) + ": File too large\n");
  EXPECT_EQ(read_file(path("app.img")), image);
}

// The name is given another file between the run's look at it and its open (strace holds the run
// at the open): another regular file is the image that the name holds now, and is stamped, or
// refused for being short; what is not a regular file is refused for that.
TEST_F(Options, StampsInPlaceWhatTheNameHoldsWhenItIsOpened) {
  if (strace_path().empty()) SKIP_FOR_MACHINE("strace is needed to hold the run at its open");
  const std::string image = byte_pattern(1000);
  struct Row {
    std::string what;
    std::string put_there;  // the file renamed over the name, or "fifo"
    int status;
    std::string reason;
    std::string after;  // what the name then holds
  };
  const std::string other = byte_pattern(600).substr(0, 300) + std::string(300, 'x');
  const Row rows[] = {
      {"another image", other, 0, "", stamped_layout(other, stack_field, heap_field)},
      {"a file shorter than the header", "short", 1, "shorter than the 272-byte header", "short"},
      {"a FIFO", "fifo", 1, "not a regular file", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(path("app.img"));
    fs::remove(path("trace.txt"));
    write_file(path("app.img"), image);
    Conditions conditions;
    // The image is opened by its name in its folder, as the walk along its links found it.
    conditions.tracer = holding_tracer("openat", 1, path("trace.txt"), arg(dir_));
    const pid_t pid = start({"--in-place", "801FFF00", "100000", arg(path("app.img"))}, conditions);
    const bool held = wait_until_held(pid, path("trace.txt"), 1);
    if (held && row.put_there == "fifo") {
      // Opened for reading and writing, a FIFO opens at once.
      EXPECT_EQ(mkfifo(path("new").c_str(), 0644), 0);
    } else if (held) {
      write_file(path("new"), row.put_there);
    }
    if (held) fs::rename(path("new"), path("app.img"));
    release_held(pid);
    const Outcome r = finish(pid);
    ASSERT_TRUE(held) << "the run never opened the image: " << read_file(path("trace.txt"));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_tracer_lines(r.err),
              row.reason.empty() ? "" : "imgstamp: " + arg(path("app.img")) + ": " + row.reason + "\n");
    if (row.put_there != "fifo") {
      EXPECT_TRUE(read_file(path("app.img")) == row.after);
    }
  }
}
#endif

// An image whose two fields hold known bytes, the rest a pattern: 12 34 AB CD at 176, 00 0F FF 01
// at 268.
std::string image_with_fields(std::size_t length) {
  std::string image = byte_pattern(length);
  image.replace(176, 4, "\x12\x34\xAB\xCD", 4);
  image.replace(268, 4, std::string("\x00\x0F\xFF\x01", 4));
  return image;
}

TEST_F(Options, ShowsTheTwoFieldsAsStored) {
  for (const std::size_t length : {std::size_t{272}, std::size_t{1000}}) {
    SCOPED_TRACE(length);
    write_file(path("old.img"), image_with_fields(length));
    const Outcome r = run({"--show", arg(path("old.img"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, console_text("1234ABCD 000FFF01\n"));
  }
  // What it prints carries the values over to another image.
  const Outcome shown = run({"--show", arg(path("old.img"))});
  const std::string line = shown.out.substr(0, shown.out.find_first_of("\r\n"));
  const std::string stack = line.substr(0, line.find(' '));
  const std::string heap = line.substr(line.find(' ') + 1);
  write_file(path("new.img"), byte_pattern(500));
  EXPECT_EQ(run({stack, heap, arg(path("new.img")), arg(path("out.img"))}).status, 0);
  const std::string out = read_file(path("out.img"));
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.substr(176, 4), "\x12\x34\xAB\xCD");
  EXPECT_EQ(out.substr(268, 4), std::string("\x00\x0F\xFF\x01", 4));
}

// --check is silent, with status 0, where the image holds what a stamp with these values writes,
// whatever spelling of them it is given; otherwise it names both pairs on standard error. The image
// is only read.
TEST_F(Options, ChecksTheFieldsAgainstTheValues) {
  write_file(path("old.img"), image_with_fields(1000));
  const std::string before = read_file(path("old.img"));
  const std::string image = arg(path("old.img"));
  struct Row {
    std::string stack;
    std::string heap;
    std::string err;  // empty: the image holds them
  };
  const Row rows[] = {
      {"1234ABCD", "000FFF01", ""},
      {"0x1234abcd", "+fff01", ""},
      {" 1234ABCD", "FFF01g", ""},
      {"1234ABCC", "FFF01", "holds 1234ABCD 000FFF01, not 1234ABCC 000FFF01"},
      {"1234ABCD", "FFF02", "holds 1234ABCD 000FFF01, not 1234ABCD 000FFF02"},
      {"-1", "0", "holds 1234ABCD 000FFF01, not FFFFFFFF 00000000"},
      {"123456789", "1", "holds 1234ABCD 000FFF01, not 7FFFFFFF 00000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stack + " " + row.heap);
    const Outcome r = run({"--check", row.stack, row.heap, image});
    EXPECT_EQ(r.out, "");
    if (row.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, console_text("imgstamp: " + image + ": " + row.err + "\n"));
    }
    EXPECT_EQ(read_file(path("old.img")), before);
  }
}

// The newer forms name a value that holds no digit in English, on standard error, before they
// touch the image; the four-argument forms keep the usage line (above).
TEST_F(Options, RefusesABadValueOfTheNewFormsInEnglish) {
  write_file(path("old.img"), image_with_fields(1000));
  const std::string before = read_file(path("old.img"));
  const std::string image = arg(path("old.img"));
  struct Row {
    std::vector<std::string> args;
    std::string value;  // the one named
  };
  const Row rows[] = {
      {{"--in-place", "zz", "1", image}, "zz"},
      {{"--in-place", "1", "", image}, ""},
      {{"--in-place", "x10", "g1", image}, "x10"},
      {{"--check", "1", "zz", image}, "zz"},
      // Before the image is opened: a missing one is not reported first.
      {{"--check", "ZZ", "1", arg(path("missing.img"))}, "ZZ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    const Outcome r = run(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, console_text("imgstamp: " + row.value + ": not a hexadecimal value\n"));
    EXPECT_EQ(read_file(path("old.img")), before);
  }
}

TEST_F(Options, RefusesToShowWhatHoldsNoHeader) {
  write_file(path("short.img"), image_with_fields(300).substr(0, 271));
  fs::create_directory(path("folder"));
  struct Row {
    std::string image;
    std::string reason;  // empty: the system's own text, whatever it is
  };
  const Row rows[] = {
      {arg(path("short.img")), "shorter than the 272-byte header"},
      {arg(path("missing.img")), ""},
#ifndef _WIN32
      {arg(path("folder")), "Is a directory"},
      {"/dev/null", "shorter than the 272-byte header"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    // --check refuses such an image as --show does.
    for (const auto& args : {std::vector<std::string>{"--show", row.image},
                             std::vector<std::string>{"--check", "1", "2", row.image}}) {
      SCOPED_TRACE(args[0]);
      const Outcome r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string prefix = "imgstamp: " + row.image + ": ";
      if (row.reason.empty()) {
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
      } else {
        EXPECT_EQ(r.err, console_text(prefix + row.reason + "\n"));
      }
    }
  }
}

#ifndef _WIN32
// From a pipe the header is read, and not a byte more: what follows it stays for the next reader.
TEST_F(Options, ShowsTheFieldsOfAPipeAndReadsOnlyTheHeader) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string image = image_with_fields(400);
  write_all(ends[1], image);
  close(ends[1]);
  Conditions conditions;
  conditions.stdin_fd = ends[0];
  const Outcome r = run_with({"--show", "/dev/stdin"}, conditions);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1234ABCD 000FFF01\n");
  char rest[200];
  EXPECT_EQ(read(ends[0], rest, sizeof rest), 400 - 272);
  close(ends[0]);
}
#endif

// What a refused --in-place must leave: the bytes, and the time of the last change, which is set
// far in the past so that a write in this very second would show.
std::string state_of(const fs::path& file) {
  std::error_code none;
  if (!fs::is_regular_file(file, none)) return "not a file: " + std::to_string(fs::exists(file));
  return read_file(file) + "|" +
         std::to_string(
             static_cast<long long>(fs::last_write_time(file).time_since_epoch().count()));
}

void set_old_time(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
}

TEST_F(Options, StampsAnImageInPlaceChangingOnlyItsFields) {
  for (const std::size_t length : {std::size_t{272}, std::size_t{1000}, std::size_t{300000}}) {
    SCOPED_TRACE(length);
    const std::string image = byte_pattern(length);
    write_file(path("app.img"), image);
    fs::remove(path("other-name.img"));
    fs::create_hard_link(path("app.img"), path("other-name.img"));
    fs::permissions(path("app.img"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto perms = fs::status(path("app.img")).permissions();
#ifndef _WIN32
    struct stat before;
    ASSERT_EQ(stat(path("app.img").c_str(), &before), 0);
#endif

    const Outcome r = run({"--in-place", "801FFF00", "100000", arg(path("app.img"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Exactly the layout's 8 bytes differ, and every name of the file sees them.
    const std::string stamped = stamped_layout(image, stack_field, heap_field);
    EXPECT_EQ(read_file(path("app.img")), stamped);
    EXPECT_EQ(read_file(path("other-name.img")), stamped);
    EXPECT_EQ(fs::status(path("app.img")).permissions(), perms);
#ifndef _WIN32
    struct stat after;
    ASSERT_EQ(stat(path("app.img").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_size, before.st_size);
#endif
    fs::permissions(path("app.img"), fs::perms::owner_all);
  }
}

#ifndef _WIN32
TEST_F(Options, StampsInPlaceThroughASymbolicLink) {
  const std::string image = byte_pattern(400);
  write_file(path("app.img"), image);
  fs::create_symlink("app.img", path("link.img"));
  EXPECT_EQ(run({"--in-place", "801FFF00", "100000", arg(path("link.img"))}).status, 0);
  EXPECT_EQ(read_file(path("app.img")), stamped_layout(image, stack_field, heap_field));
  EXPECT_TRUE(fs::is_symlink(path("link.img")));
}
#endif

// Each kind of file that --in-place cannot stamp is refused at once, with its reason, and left
// exactly as it was; nothing is ever opened that would wait (a FIFO with no writer).
TEST_F(Options, RefusesInPlaceWhatItCannotStampAndTouchesNothing) {
  const std::string header_reason = "shorter than the 272-byte header";
  const std::string not_regular = "not a regular file";
  struct Row {
    std::string what;
    fs::path image;
    std::string reason;         // empty: the system's own text, whatever it is
    bool unprivileged = false;  // as nobody when the tests run as root, who may write anything
  };
  std::vector<Row> rows;
  write_file(path("271.img"), byte_pattern(271));
  write_file(path("empty.img"), "");
  fs::create_directory(path("folder"));
  rows.push_back({"an image shorter than its header", path("271.img"), header_reason});
  rows.push_back({"an empty file", path("empty.img"), header_reason});
  rows.push_back({"a missing file", path("missing.img"), ""});
  rows.push_back({"a folder", path("folder"), not_regular});
  write_file(path("read-only.img"), byte_pattern(1000));
  fs::permissions(path("read-only.img"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifdef _WIN32
  rows.push_back({"a read-only file", path("read-only.img"), ""});
#else
  rows.push_back({"a read-only file", path("read-only.img"), "Permission denied", true});
  write_file(path("unreadable.img"), byte_pattern(1000));
  fs::permissions(path("unreadable.img"), fs::perms::owner_write);
  rows.push_back({"an unreadable file", path("unreadable.img"), "Permission denied", true});
  ASSERT_EQ(mkfifo(path("image.fifo").c_str(), 0644), 0);
  rows.push_back({"a FIFO", path("image.fifo"), not_regular});
  rows.push_back({"a device", "/dev/null", not_regular});
  fs::create_symlink("image.fifo", path("link-to-fifo"));
  rows.push_back({"a symbolic link to a FIFO", path("link-to-fifo"), not_regular});
  // A name that ends in a slash names a folder, and is refused as one, or what the system's own
  // walk says of it.
  rows.push_back({"a folder named with a slash at its end", path("folder") / "", not_regular});
  rows.push_back({"the root folder", "/", not_regular});
  write_file(path("whole.img"), byte_pattern(1000));
  rows.push_back({"an image named with a slash at its end", path("whole.img") / "",
                  "Not a directory"});
  rows.push_back({"an empty name", "", "No such file or directory"});
#endif
  for (const auto& row : rows) {
    if (fs::is_regular_file(row.image)) set_old_time(row.image);
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = state_of(row.image);
    const std::vector<std::string> args = {"--in-place", "801FFF00", "100000", arg(row.image)};
#ifdef _WIN32
    const Outcome r = run(args);
#else
    Conditions conditions;
    conditions.unprivileged = row.unprivileged;
    const Outcome r = run_with(args, conditions);
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "imgstamp: " + arg(row.image) + ": ";
    if (row.reason.empty()) {
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
    } else {
      EXPECT_EQ(r.err, console_text(prefix + row.reason + "\n"));
    }
    EXPECT_EQ(state_of(row.image), before);
  }
  fs::permissions(path("read-only.img"), fs::perms::owner_all);
#ifndef _WIN32
  fs::permissions(path("unreadable.img"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_fifo(path("image.fifo")));
#endif
}

}  // namespace
