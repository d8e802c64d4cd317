/* For tests/wine_soak.sh: starts a Windows program from inside Wine, one run after another, as the
 * test programs start the tool (CreateProcess, standard handles inherited), rather than from the
 * Linux side.
 *
 * Reads one run a line on standard input, fields apart by tabs:
 *   CHANNEL OUT ERR PROGRAM ARGUMENT...
 * CHANNEL is "file" (standard output to the file OUT, as the test programs give it) or "pipe" (to
 * an anonymous pipe, which this program reads into OUT, as a build tool reads it). Standard error
 * goes to the file ERR, standard input is NUL. For each run it prints its exit code on a line of
 * its own, or "start N" with the Windows error where the program cannot be started. Ends at the end
 * of its input. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static wchar_t* widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
  wchar_t* wide = HeapAlloc(GetProcessHeap(), 0, (size_t)n * sizeof(wchar_t));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, n);
  return wide;
}

/* The soak's arguments hold no space, tab or quote: each goes into the command line as it is,
 * quoted where it is empty. */
static void append_argument(wchar_t* line, size_t room, const char* arg) {
  wchar_t* wide = widen(arg);
  if (line[0] != L'\0') wcsncat(line, L" ", room - wcslen(line) - 1);
  if (wide[0] == L'\0') {
    wcsncat(line, L"\"\"", room - wcslen(line) - 1);
  } else {
    wcsncat(line, wide, room - wcslen(line) - 1);
  }
  HeapFree(GetProcessHeap(), 0, wide);
}

static HANDLE create_output(const char* path, SECURITY_ATTRIBUTES* inherit) {
  wchar_t* wide = widen(path);
  const HANDLE h = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  HeapFree(GetProcessHeap(), 0, wide);
  return h;
}

/* One run: gives whether it started, its exit code in *code, or the Windows error in *error. */
static BOOL run(char** fields, int count, DWORD* code, DWORD* error) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  const int to_pipe = strcmp(fields[0], "pipe") == 0;
  static wchar_t line[32768];
  line[0] = L'\0';
  for (int i = 3; i < count; ++i) append_argument(line, sizeof line / sizeof line[0], fields[i]);

  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  HANDLE out_file = INVALID_HANDLE_VALUE, read_end = NULL, write_end = NULL, out;
  if (to_pipe) {
    CreatePipe(&read_end, &write_end, &inherit, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    out = write_end;
  } else {
    out_file = create_output(fields[1], &inherit);
    out = out_file;
  }
  HANDLE err = create_output(fields[2], &inherit);

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process;
  wchar_t* program = widen(fields[3]);
  const BOOL started =
      CreateProcessW(program, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process);
  *error = started ? 0 : GetLastError();
  HeapFree(GetProcessHeap(), 0, program);
  CloseHandle(in);
  CloseHandle(err);
  if (to_pipe) {
    CloseHandle(write_end);
    /* What the run wrote down the pipe, into OUT, until its last writer has gone. */
    out_file = create_output(fields[1], NULL);
    char buffer[65536];
    DWORD got = 0, put = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, NULL) && got > 0) {
      WriteFile(out_file, buffer, got, &put, NULL);
    }
    CloseHandle(read_end);
  }
  CloseHandle(out_file);
  if (!started) return FALSE;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, code);
  CloseHandle(process.hProcess);
  return TRUE;
}

int main(void) {
  static char text[65536];
  while (fgets(text, sizeof text, stdin)) {
    char* fields[64];
    int count = 0;
    text[strcspn(text, "\r\n")] = '\0';
    for (char* field = strtok(text, "\t"); field && count < 64; field = strtok(NULL, "\t")) {
      fields[count++] = field;
    }
    if (count < 4) {
      printf("start %ld\n", (long)ERROR_BAD_ARGUMENTS);
    } else {
      DWORD code = 0, error = 0;
      if (run(fields, count, &code, &error)) {
        printf("%lu\n", (unsigned long)code);
      } else {
        printf("start %lu\n", (unsigned long)error);
      }
    }
    fflush(stdout);
  }
  return 0;
}
