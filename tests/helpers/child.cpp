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
//   pause SECONDS      sleep without a word
//   read-stdin         read standard input to its end, then write
//                      "stdin: N bytes\n" to standard output
//   descendant SECONDS start a grandchild that keeps standard output open for
//                      SECONDS and then writes "descendant done\n"; the child
//                      itself goes on at once
//   detached-descendant SECONDS
//                      the same, but the grandchild first leaves the child's
//                      process group for a session of its own (POSIX only)
//   leave SECONDS      start a grandchild that holds none of the child's
//                      streams and sleeps SECONDS, and write "left <pid>\n"
//                      with its id; the child itself goes on at once
//   leave-group SECONDS
//   leave-session SECONDS
//                      the same, but the grandchild first moves to a process
//                      group of its own, or to a session of its own (POSIX only)
//   print-env NAME...  for each NAME write "NAME=value\n", or "NAME unset\n"
//   print-cwd          write the working directory and a line end
//   print-args ARG...  write each remaining argument on a line of its own
//   print-pid          write "pid N\n" with the child's process id
//   print-fds          write the numbers of the open descriptors above 2, one
//                      a line (descriptors leaked into the child)
//   print-signals      write "<name> <default|ignored|handled> <blocked|
//                      unblocked>" for SIGPIPE, SIGINT and SIGTERM (POSIX only)
//   print-group        write whether the child leads its process group and
//                      its session, and whether it has a terminal:
//                      "group leader, session leader, no terminal" (POSIX only)
//   signal N           raise signal number N (with its default action)
//   ignore-term        ignore SIGTERM and SIGINT (console events on Windows),
//                      write "ignoring\n", then sleep for 60 seconds
//
// Steps marked "..." take every remaining argument.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "child_os.h"

namespace {

using namespace fdi::test_child;

void write_or_die(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) std::_Exit(120);
}

std::string pattern(long count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

double seconds(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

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
  void (*run)(const std::string* args, int count);
};

const Step kSteps[] = {
    // Through unsigned long, so "3221225477" gives the 32-bit status 0xC0000005.
    {"exit", 1,
     [](const std::string* a, int) {
       std::exit(static_cast<int>(std::strtoul(a[0].c_str(), nullptr, 10)));
     }},
    {"write-stdout", 1, [](const std::string* a, int) { write_or_die(1, pattern(number(a[0]))); }},
    {"write-stderr", 1, [](const std::string* a, int) { write_or_die(2, pattern(number(a[0]))); }},
    {"write-both", 1,
     [](const std::string* a, int) {
       const std::string bytes = pattern(number(a[0]));
       write_or_die(1, bytes);
       write_or_die(2, bytes);
     }},
    {"bytes", 1,
     [](const std::string* a, int) {
       const std::string_view hex = a[0];
       std::string bytes;
       for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
         const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
         if (high < 0 || low < 0) std::_Exit(121);
         bytes.push_back(static_cast<char>(high * 16 + low));
       }
       write_or_die(1, bytes);
     }},
    {"say", 1, [](const std::string* a, int) { write_or_die(1, a[0] + "\n"); }},
    {"say-stderr", 1, [](const std::string* a, int) { write_or_die(2, a[0] + "\n"); }},
    {"sleep", 1,
     [](const std::string* a, int) {
       write_or_die(1, "sleeping\n");
       sleep_seconds(seconds(a[0]));
     }},
    {"pause", 1, [](const std::string* a, int) { sleep_seconds(seconds(a[0])); }},
    {"read-stdin", 0,
     [](const std::string*, int) {
       write_or_die(1, "stdin: " + std::to_string(read_stdin_to_end()) + " bytes\n");
     }},
    {"descendant", 1,
     [](const std::string* a, int) {
       if (!start_descendant(seconds(a[0]))) std::_Exit(122);
     }},
    {"detached-descendant", 1,
     [](const std::string* a, int) {
       if (!start_detached_descendant(seconds(a[0]))) std::_Exit(122);
     }},
    {"leave", 1,
     [](const std::string* a, int) {
       const long pid = start_quiet_descendant(seconds(a[0]));
       if (pid <= 0) std::_Exit(122);
       write_or_die(1, "left " + std::to_string(pid) + "\n");
     }},
    {"leave-group", 1,
     [](const std::string* a, int) {
       const long pid = start_quiet_descendant_apart(seconds(a[0]), false);
       if (pid <= 0) std::_Exit(122);
       write_or_die(1, "left " + std::to_string(pid) + "\n");
     }},
    {"leave-session", 1,
     [](const std::string* a, int) {
       const long pid = start_quiet_descendant_apart(seconds(a[0]), true);
       if (pid <= 0) std::_Exit(122);
       write_or_die(1, "left " + std::to_string(pid) + "\n");
     }},
    {"print-env", kRest,
     [](const std::string* a, int count) {
       for (int i = 0; i < count; ++i) {
         const auto value = environment_value(a[i]);
         write_or_die(1, value ? a[i] + "=" + *value + "\n" : a[i] + " unset\n");
       }
     }},
    {"print-cwd", 0,
     [](const std::string*, int) {
       const auto directory = current_directory();
       if (!directory) std::_Exit(123);
       write_or_die(1, *directory + "\n");
     }},
    {"print-args", kRest,
     [](const std::string* a, int count) {
       for (int i = 0; i < count; ++i) write_or_die(1, a[i] + "\n");
     }},
    {"print-pid", 0,
     [](const std::string*, int) {
       write_or_die(1, "pid " + std::to_string(process_id()) + "\n");
     }},
    {"print-fds", 0,
     [](const std::string*, int) {
       const auto lines = open_descriptors();
       if (!lines) std::_Exit(124);
       write_or_die(1, *lines);
     }},
    {"print-signals", 0,
     [](const std::string*, int) {
       const auto lines = signal_states();
       if (!lines) std::_Exit(126);
       write_or_die(1, *lines);
     }},
    {"print-group", 0,
     [](const std::string*, int) {
       const auto role = group_role();
       if (!role) std::_Exit(126);
       write_or_die(1, *role + "\n");
     }},
    {"signal", 1, [](const std::string* a, int) { raise_signal(static_cast<int>(number(a[0]))); }},
    {"ignore-term", 0,
     [](const std::string*, int) {
       ignore_termination_requests();
       write_or_die(1, "ignoring\n");
       sleep_seconds(60);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  const int total = static_cast<int>(args.size());
  int i = 0;
  while (i < total) {
    const Step* step = nullptr;
    for (const Step& candidate : kSteps) {
      if (args[i] == candidate.name) step = &candidate;
    }
    if (step == nullptr) {
      std::fprintf(stderr, "fdi_test_child: unknown step '%s'\n", args[i].c_str());
      return 125;
    }
    const int available = total - i - 1;
    const int count = step->arity == kRest ? available : step->arity;
    if (count > available) {
      std::fprintf(stderr, "fdi_test_child: '%s' needs %d argument(s)\n", step->name, count);
      return 125;
    }
    step->run(args.data() + i + 1, count);
    i += 1 + count;
  }
  return 0;
}
