// fdi_test_child: a small child program for the process tests. Its arguments
// are a sequence of steps run in order; after the last one it exits 0.
//
//   exit N             exit with code N at once
//   write-stdout N     write N bytes to standard output in one go
//   write-stderr N     the same on standard error
//   write-both N       N bytes on each stream (stdout first, then stderr)
//                      The bytes are pattern_byte(i) = 'a' + i % 26.
//   bytes HEX          write the raw bytes spelled in hex to standard output
//   say TEXT           write TEXT and a line end to standard output
//   say-stderr TEXT    the same on standard error
//   sleep SECONDS      write "sleeping\n" to standard output, then sleep
//   read-stdin         read standard input to its end, then write
//                      "stdin: N bytes\n" to standard output
//   descendant SECONDS fork a grandchild that keeps standard output open for
//                      SECONDS and then writes "descendant done\n"; the child
//                      itself goes on at once
//   print-env NAME...  for each NAME write "NAME=value\n", or "NAME unset\n"
//   print-cwd          write the working directory and a line end
//   print-args ARG...  write each remaining argument on a line of its own
//   print-fds          write the numbers of the open descriptors above 2, one
//                      a line (descriptors leaked into the child)
//   signal N           raise signal number N (with its default action)
//   ignore-term        ignore SIGTERM and SIGINT, write "ignoring\n", then
//                      sleep for 60 seconds
//
// Steps marked "..." take every remaining argument.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void write_or_die(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) std::_Exit(120);
}

std::string pattern(long count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

long number(const char* text) { return std::strtol(text, nullptr, 10); }

void sleep_seconds(double seconds) {
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kRest = -1;

struct Step {
  const char* name;
  int arity;  // arguments taken, or kRest
  void (*run)(char** args, int count);
};

const Step kSteps[] = {
    {"exit", 1, [](char** a, int) { std::exit(static_cast<int>(number(a[0]))); }},
    {"write-stdout", 1, [](char** a, int) { write_or_die(1, pattern(number(a[0]))); }},
    {"write-stderr", 1, [](char** a, int) { write_or_die(2, pattern(number(a[0]))); }},
    {"write-both", 1,
     [](char** a, int) {
       const std::string bytes = pattern(number(a[0]));
       write_or_die(1, bytes);
       write_or_die(2, bytes);
     }},
    {"bytes", 1,
     [](char** a, int) {
       const std::string_view hex = a[0];
       std::string bytes;
       for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
         const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
         if (high < 0 || low < 0) std::_Exit(121);
         bytes.push_back(static_cast<char>(high * 16 + low));
       }
       write_or_die(1, bytes);
     }},
    {"say", 1, [](char** a, int) { write_or_die(1, std::string(a[0]) + "\n"); }},
    {"say-stderr", 1, [](char** a, int) { write_or_die(2, std::string(a[0]) + "\n"); }},
    {"sleep", 1,
     [](char** a, int) {
       write_or_die(1, "sleeping\n");
       sleep_seconds(std::strtod(a[0], nullptr));
     }},
    {"read-stdin", 0,
     [](char**, int) {
       long total = 0;
       char chunk[4096];
       for (;;) {
         const ssize_t got = ::read(0, chunk, sizeof chunk);
         if (got > 0) total += got;
         else if (got == 0 || errno != EINTR) break;
       }
       write_or_die(1, "stdin: " + std::to_string(total) + " bytes\n");
     }},
    {"descendant", 1,
     [](char** a, int) {
       const pid_t pid = fork();
       if (pid < 0) std::_Exit(122);
       if (pid == 0) {
         sleep_seconds(std::strtod(a[0], nullptr));
         write_all(1, "descendant done\n");
         std::_Exit(0);
       }
     }},
    {"print-env", kRest,
     [](char** a, int count) {
       for (int i = 0; i < count; ++i) {
         const char* value = std::getenv(a[i]);
         write_or_die(1, value != nullptr ? std::string(a[i]) + "=" + value + "\n"
                                          : std::string(a[i]) + " unset\n");
       }
     }},
    {"print-cwd", 0,
     [](char**, int) {
       char buffer[4096];
       if (getcwd(buffer, sizeof buffer) == nullptr) std::_Exit(123);
       write_or_die(1, std::string(buffer) + "\n");
     }},
    {"print-args", kRest,
     [](char** a, int count) {
       for (int i = 0; i < count; ++i) write_or_die(1, std::string(a[i]) + "\n");
     }},
    {"print-fds", 0,
     [](char**, int) {
       DIR* dir = opendir("/proc/self/fd");
       if (dir == nullptr) std::_Exit(124);
       std::string lines;
       while (const dirent* entry = readdir(dir)) {
         const int fd = std::atoi(entry->d_name);
         if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) {
           lines += std::to_string(fd) + "\n";
         }
       }
       closedir(dir);
       write_or_die(1, lines);
     }},
    {"signal", 1,
     [](char** a, int) {
       const int sig = static_cast<int>(number(a[0]));
       signal(sig, SIG_DFL);
       raise(sig);
     }},
    {"ignore-term", 0,
     [](char**, int) {
       signal(SIGTERM, SIG_IGN);
       signal(SIGINT, SIG_IGN);
       write_or_die(1, "ignoring\n");
       sleep_seconds(60);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  while (i < argc) {
    const Step* step = nullptr;
    for (const Step& candidate : kSteps) {
      if (std::strcmp(candidate.name, argv[i]) == 0) step = &candidate;
    }
    if (step == nullptr) {
      std::fprintf(stderr, "fdi_test_child: unknown step '%s'\n", argv[i]);
      return 125;
    }
    const int available = argc - i - 1;
    const int count = step->arity == kRest ? available : step->arity;
    if (count > available) {
      std::fprintf(stderr, "fdi_test_child: '%s' needs %d argument(s)\n", step->name, count);
      return 125;
    }
    step->run(argv + i + 1, count);
    i += 1 + count;
  }
  return 0;
}
