#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/cleanup_record.h"
#include "platform/windows/wide.h"

namespace fdi::platform {
namespace {

// Pipe reads return at most this much; the pipes are made this large so a
// busy child seldom waits for a drain.
constexpr DWORD kPipeSize = 64 * 1024;

// A pipe handle held in PipeReader's int: kernel handles fit in 32 bits, as
// the system guarantees for handles shared with 32-bit processes.
HANDLE handle_of(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : LongToHandle(fd); }
int fd_of(HANDLE handle) { return HandleToLong(handle); }

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_handle(read);
    close_handle(write);
  }
  // Both ends start out not inheritable; only the child's end is made
  // inheritable, just for its own CreateProcess.
  bool open() { return CreatePipe(&read, &write, nullptr, kPipeSize) != 0; }
};

// Appends `argument` to `line` so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: quoted when it is empty or
// holds white space or quotes, with backslashes doubled where they precede a
// quote.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Before the closing quote every backslash is doubled.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// The name part of "NAME=value". A leading "=" belongs to the name: the
// system keeps per-drive directories as "=C:=C:\...".
std::wstring_view variable_name(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Variable names compare as the system compares them: ordinal, ignoring case.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

// The inherited environment with the overrides applied: a name already
// present, in any letter case, is replaced in place; a new one goes where
// the block's sorted order puts it.
std::wstring environment_block(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : overrides) {
    const std::wstring wide_name = windows::to_wide(name);
    std::wstring entry = wide_name + L"=" + windows::to_wide(value);
    auto same = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
      return compare_names(variable_name(e), wide_name) == 0;
    });
    if (same != entries.end()) {
      *same = std::move(entry);
      continue;
    }
    auto after = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& e) {
      return compare_names(variable_name(e), wide_name) > 0;
    });
    entries.insert(after, std::move(entry));
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block.append(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The list of the handles one child inherits: its own three pipe ends and
// nothing else, even while other threads start children with theirs.
struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
  bool init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage = std::make_unique<char[]>(size);
    auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(candidate, 1, 0, &size)) return false;
    list = candidate;
    return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
};

}  // namespace

struct Child::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // holds the child and what it starts, for an interruption
  DWORD pid = 0;
  PipeReader out;
  PipeReader err;
  bool reaped = false;
  ExitStatus status;

  ~State() {
    if (process != nullptr) {
      cleanup_record::forget_child(reinterpret_cast<cleanup_record::ChildId>(process));
    }
    close_handle(process);
    // Closing the job ends nothing: what the child left running outlives it,
    // as on POSIX.
    close_handle(job);
  }

  // True once the child has ended, false when the deadline came first.
  Result<bool> wait_ended(std::optional<std::chrono::steady_clock::time_point> until) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = until.value_or(Clock::time_point::max());
    for (;;) {
      DWORD wait_ms = INFINITE;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // INFINITE is 0xFFFFFFFF; longer limits are waited in parts.
        wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
      }
      switch (WaitForSingleObject(process, wait_ms)) {
        case WAIT_OBJECT_0: return true;
        case WAIT_TIMEOUT:
          if (Clock::now() >= deadline) return false;
          continue;
        default: return Error::last_os_error();
      }
    }
  }

  Status reap() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return Error::last_os_error();
    reaped = true;
    // The status is 32 bits; read as signed, 0xC0000005 is -1073741819.
    status = ExitStatus{static_cast<int>(static_cast<std::int32_t>(code)), 0};
    return ok_status();
  }
};

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseHandle(handle_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (fd_ >= 0) CloseHandle(handle_of(fd_));
}

Status PipeReader::read_to_end(ByteBuffer& out) {
  if (fd_ < 0) return Error::from_os(ERROR_INVALID_HANDLE);
  for (;;) {
    char* free_tail = out.prepare(kPipeSize);
    DWORD got = 0;
    if (!ReadFile(handle_of(fd_), free_tail, kPipeSize, &got, nullptr)) {
      // Every writer has closed its end: that is the end of the stream.
      if (GetLastError() == ERROR_BROKEN_PIPE) return ok_status();
      return Error::last_os_error();
    }
    out.grow_by(got);
  }
}

#include "platform/child_members.inc"

void Child::terminate() {
  if (state_ == nullptr || state_->reaped) return;
  // A child that has already exited keeps its own code: termination of an
  // ended process fails, and that failure is of no interest.
  (void)TerminateProcess(state_->process, 1);
}

long Child::id() const { return state_ != nullptr ? static_cast<long>(state_->pid) : -1; }

Result<Child> spawn_piped(const SpawnRequest& request) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return Error::last_os_error();

  const std::wstring program = windows::to_wide(request.program);
  std::wstring command_line;
  append_quoted(command_line, program);
  for (const auto& argument : request.arguments) {
    append_quoted(command_line, windows::to_wide(argument));
  }
  if (command_line.size() >= 32'767) {
    return Error::from_os(ERROR_FILENAME_EXCED_RANGE);
  }
  std::wstring environment = environment_block(request.environment);
  std::wstring directory;
  if (request.working_directory) directory = windows::to_wide(*request.working_directory);

  HANDLE child_ends[3] = {in.read, out.write, err.write};
  AttributeList attributes;
  if (!attributes.init(child_ends, 3)) return Error::last_os_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read;
  startup.StartupInfo.hStdOutput = out.write;
  startup.StartupInfo.hStdError = err.write;
  startup.lpAttributeList = attributes.list;

  PROCESS_INFORMATION started{};
  HANDLE job = nullptr;
  BOOL created = FALSE;
  DWORD start_error = ERROR_SUCCESS;
  {
    cleanup_record::MakingHold hold;
    if (hold.refused()) return cleanup_record::refusal();
    for (HANDLE end : child_ends) SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Started suspended, so it is in its job before it can start anything.
    created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                 CREATE_SUSPENDED,
                             environment.data(), directory.empty() ? nullptr : directory.c_str(),
                             &startup.StartupInfo, &started);
    if (created) {
      job = CreateJobObjectW(nullptr, nullptr);
      if (job != nullptr && !AssignProcessToJobObject(job, started.hProcess)) close_handle(job);
      cleanup_record::record_child(reinterpret_cast<cleanup_record::ChildId>(started.hProcess),
                                   reinterpret_cast<cleanup_record::ChildId>(job));
      ResumeThread(started.hThread);
    } else {
      start_error = GetLastError();
    }
    // The child has its copies now; ours would keep its streams open.
    close_handle(in.read);
    close_handle(out.write);
    close_handle(err.write);
  }
  // Nothing is written to the child: it reads end of stream at once.
  close_handle(in.write);
  if (!created) return Error::from_os(static_cast<int>(start_error));
  CloseHandle(started.hThread);

  auto* state = new Child::State;
  state->process = started.hProcess;
  state->job = job;
  state->pid = started.dwProcessId;
  state->out = PipeReader(fd_of(std::exchange(out.read, nullptr)));
  state->err = PipeReader(fd_of(std::exchange(err.read, nullptr)));
  return Child(state);
}

}  // namespace fdi::platform
