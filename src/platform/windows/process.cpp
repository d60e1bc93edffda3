#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/child_deadlines.h"
#include "platform/cleanup_record.h"
#include "platform/windows/job.h"
#include "platform/windows/wide.h"

namespace fdi::platform {
namespace {

// Each read asks for this much, and the pipes are made this large, so a
// busy child seldom waits for us.
constexpr DWORD kPipeSize = 64 * 1024;

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// A handle closed on every way out.
struct Owned {
  HANDLE handle = nullptr;
  Owned() = default;
  explicit Owned(HANDLE h) : handle(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { close_handle(handle); }
};

// Standard input: an anonymous pipe whose write end we close at once.
struct InputPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  InputPipe() = default;
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe() {
    close_handle(read);
    close_handle(write);
  }
  // Both ends start out not inheritable; only the child's end is made
  // inheritable, just for its own CreateProcess.
  bool open() { return CreatePipe(&read, &write, nullptr, kPipeSize) != 0; }
};

// An output stream: a named pipe of which we read our end with overlapped
// reads, so one thread can wait on both streams, the child and the
// cancellation at once; the child writes the other end as a plain file.
struct OutputPipe {
  HANDLE ours = nullptr;
  HANDLE theirs = nullptr;
  OutputPipe() = default;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() {
    close_handle(ours);
    close_handle(theirs);
  }
  bool open() {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\fdi-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial.fetch_add(1));
    ours = CreateNamedPipeW(name.c_str(),
                            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            1, 0, kPipeSize, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) {
      ours = nullptr;
      return false;
    }
    theirs = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
      theirs = nullptr;
      return false;
    }
    return true;
  }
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

// The inherited environment (none when `exact`) with the overrides applied: a name already
// present, in any letter case, is replaced in place; a new one goes where
// the block's sorted order puts it.
std::wstring environment_block(
    const std::vector<std::pair<std::string, std::string>>& overrides, bool exact) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = exact ? nullptr : GetEnvironmentStringsW()) {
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

// One output stream of the child: our end, its event and the read in
// flight. The buffer a read fills stays put until that read is over.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  // Takes our end of the pipe and starts reading it.
  bool open(HANDLE pipe) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) {
      CloseHandle(pipe);
      return false;
    }
    pipe_ = pipe;
    start_read();
    return true;
  }

  bool is_open() const { return pipe_ != nullptr; }
  HANDLE event() const { return event_; }
  bool ready() const { return is_open() && WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

  // Takes what the read in flight brought and starts the next one.
  void complete() {
    DWORD got = 0;
    pending_ = false;
    if (GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      took(got);
      start_read();
    } else {
      end(GetLastError());
    }
  }

  // Reads what the pipe holds without waiting; true when some process still
  // holds its write end (the read stays in flight). A writer that keeps it
  // filling counts as holding it too.
  bool held_open() {
    for (int reads = 0; is_open(); ++reads) {
      if (!ready() || reads > 64) return true;
      complete();
    }
    return false;
  }

  // Stops reading: our end closed, what was read kept.
  void close() {
    if (pending_) {
      DWORD got = 0;
      CancelIoEx(pipe_, &overlapped_);
      // The read must be over before its buffer and OVERLAPPED may go.
      if (GetOverlappedResult(pipe_, &overlapped_, &got, TRUE)) took(got);
      pending_ = false;
    }
    close_handle(pipe_);
    close_handle(event_);
  }

  ByteBuffer bytes;
  std::size_t keep = SIZE_MAX;  // the most bytes kept; the rest is read and counted
  std::uint64_t dropped = 0;

 private:
  void start_read() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    char* into;
    DWORD want = kPipeSize;
    discarding_ = bytes.size() >= keep;
    if (!discarding_) {
      want = static_cast<DWORD>(std::min<std::size_t>(kPipeSize, keep - bytes.size()));
      into = bytes.prepare(want);
    } else {
      // Still read to the end, so a flooding child is never left blocked.
      if (!sink_) sink_ = std::make_unique_for_overwrite<char[]>(kPipeSize);
      into = sink_.get();
    }
    // Done at once or in flight, the event says when its result is there.
    if (ReadFile(pipe_, into, want, nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return;
    }
    end(GetLastError());
  }

  // Every writer has closed its end: that is the end of the stream. Any
  // other error empties the stream, since what came before it is not
  // trustworthy as "everything".
  void end(DWORD error) {
    if (error != ERROR_BROKEN_PIPE) bytes.clear();
    close_handle(pipe_);
    close_handle(event_);
  }

  // Counts what a finished read brought, kept or dropped.
  void took(DWORD got) {
    if (discarding_) dropped += got;
    else bytes.grow_by(got);
  }

  HANDLE pipe_ = nullptr;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool discarding_ = false;  // the read in flight goes to sink_
  std::unique_ptr<char[]> sink_;
};

// The started child and its job. Destroying it before the child ended ends
// the job and waits for the child; the job itself goes to the caller
// (take_group), else it is closed with the child.
class Child {
 public:
  Child(HANDLE process, ChildGroup job) : process_(process), job_(std::move(job)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      end_job();
      WaitForSingleObject(process_, INFINITE);
    }
    cleanup_record::forget_child(reinterpret_cast<cleanup_record::ChildId>(process_));
    close_handle(process_);
  }

  HANDLE process() const { return process_; }

  // The job, open still, for what the child left running in it.
  ChildGroup take_group() { return std::move(job_); }

  // The child alone, with exit code 1. A child that has already exited
  // keeps its own code: termination of an ended process fails, and that
  // failure is of no interest.
  void end() { (void)TerminateProcess(process_, 1); }

  // The child with everything it started; without a job (the system refused
  // one) the child alone.
  void end_job() {
    if (!job_ || !TerminateJobObject(reinterpret_cast<HANDLE>(job_.id()), 1)) end();
  }

 private:
  HANDLE process_;
  ChildGroup job_;
};

DWORD wait_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // INFINITE is 0xFFFFFFFF; longer waits are waited in parts.
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

}  // namespace

Result<ChildRun> run_child(const RunRequest& request) {
  using Clock = std::chrono::steady_clock;
  ChildRun run;
  // The cancellation's event, set by the waker from the cancelling thread.
  Owned wake;
  if (request.cancel != nullptr) {
    wake.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake.handle == nullptr) return Error::last_os_error();
    const HANDLE event = wake.handle;
    if (!request.cancel->set_waker([event] { SetEvent(event); })) {
      run.ended = ChildEnd::cancelled;
      return run;
    }
  }
  struct ClearWaker {
    CancelToken* token;
    ~ClearWaker() {
      if (token != nullptr) token->clear_waker();
    }
  } clear_waker{request.cancel};

  InputPipe in;
  OutputPipe out, err;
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
  std::wstring environment = environment_block(request.environment, request.environment_exact);
  std::wstring directory;
  if (request.working_directory) directory = windows::to_wide(*request.working_directory);

  HANDLE child_ends[3] = {in.read, out.theirs, err.theirs};
  AttributeList attributes;
  if (!attributes.init(child_ends, 3)) return Error::last_os_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read;
  startup.StartupInfo.hStdOutput = out.theirs;
  startup.StartupInfo.hStdError = err.theirs;
  startup.lpAttributeList = attributes.list;

  const auto started = Clock::now();
  PROCESS_INFORMATION created_process{};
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
                             &startup.StartupInfo, &created_process);
    if (created) {
      job = windows::make_job();
      if (job != nullptr && !AssignProcessToJobObject(job, created_process.hProcess)) {
        close_handle(job);
      }
      const auto job_id = reinterpret_cast<cleanup_record::ChildId>(job);
      cleanup_record::record_child(
          reinterpret_cast<cleanup_record::ChildId>(created_process.hProcess), job_id);
      // The job outlives the child's reaping, recorded until it is released.
      if (job != nullptr) cleanup_record::record_child(job_id, job_id);
      ResumeThread(created_process.hThread);
    } else {
      start_error = GetLastError();
    }
    // The child has its copies now; ours would keep its streams open.
    close_handle(in.read);
    close_handle(out.theirs);
    close_handle(err.theirs);
  }
  // Nothing is written to the child: it reads end of stream at once.
  close_handle(in.write);
  if (!created) return Error::from_os(static_cast<int>(start_error));
  CloseHandle(created_process.hThread);

  Child child(created_process.hProcess, ChildGroup(reinterpret_cast<std::intptr_t>(job)));
  Stream streams[2];
  streams[0].keep = streams[1].keep = request.max_output;
  if (!streams[0].open(std::exchange(out.ours, nullptr)) ||
      !streams[1].open(std::exchange(err.ours, nullptr))) {
    return Error::last_os_error();
  }

  ChildDeadlines deadlines(request, Clock::now());
  for (;;) {
    if (deadlines.ended() && !streams[0].is_open() && !streams[1].is_open()) break;
    // The child and the wake first: WaitForMultipleObjects names only the
    // first of the handles that are set, and a flooding stream is always set.
    HANDLE handles[4];
    DWORD count = 0;
    const bool ended = deadlines.ended();
    const DWORD process_at = ended ? MAXDWORD : count;
    if (!ended) handles[count++] = child.process();
    const DWORD wake_at = wake.handle != nullptr ? count : MAXDWORD;
    if (wake.handle != nullptr) handles[count++] = wake.handle;
    for (Stream& stream : streams) {
      if (stream.is_open()) handles[count++] = stream.event();
    }

    const DWORD waited =
        WaitForMultipleObjects(count, handles, FALSE, wait_ms(deadlines.next_wake()));
    if (waited == WAIT_FAILED) {
      run.wait_error = Error::last_os_error();
      child.end();
      break;
    }
    if (waited == WAIT_OBJECT_0 + wake_at) {
      child.end_job();
      run.ended = ChildEnd::cancelled;
      if (!deadlines.ended()) run.duration = Clock::now() - started;
      break;
    }
    if (!ended && (waited == WAIT_OBJECT_0 + process_at ||
                   WaitForSingleObject(child.process(), 0) == WAIT_OBJECT_0)) {
      const auto now = Clock::now();
      deadlines.child_ended(now);
      run.duration = now - started;
    }
    // Every stream whose read is done, not just the first one named.
    for (Stream& stream : streams) {
      if (stream.ready()) stream.complete();
    }
    const auto now = Clock::now();
    const ChildDeadlines::Due due = deadlines.due(now);
    if (due.end_child) child.end();
    // The holders of a pipe cannot be named here.
    if (due.held_notice && (streams[0].held_open() || streams[1].held_open())) {
      request.on_held(deadlines.since_end(now), {});
    }
    if (due.leak) {
      const bool out_held = streams[0].held_open();
      const bool err_held = streams[1].held_open();
      if (out_held || err_held) {
        child.end_job();
        run.leak = Leak::ended;
        deadlines.group_ended(now);
      }
    }
    if (due.give_up) {
      if (streams[0].is_open() || streams[1].is_open()) run.leak = Leak::out_of_reach;
      break;
    }
  }

  if (WaitForSingleObject(child.process(), INFINITE) != WAIT_OBJECT_0 && !run.wait_error) {
    run.wait_error = Error::last_os_error();
  }
  DWORD code = 0;
  if (GetExitCodeProcess(child.process(), &code)) {
    // The status is 32 bits; read as signed, 0xC0000005 is -1073741819.
    run.status.exit_code = static_cast<int>(static_cast<std::int32_t>(code));
  } else if (!run.wait_error) {
    run.wait_error = Error::last_os_error();
  }
  if (run.ended != ChildEnd::cancelled && deadlines.at_limit()) run.ended = ChildEnd::limit;
  for (Stream& stream : streams) stream.close();
  run.stdout_bytes = std::move(streams[0].bytes);
  run.stderr_bytes = std::move(streams[1].bytes);
  run.stdout_dropped = streams[0].dropped;
  run.stderr_dropped = streams[1].dropped;
  run.group = child.take_group();
  return run;
}

namespace {

// The exception codes a crashed program most often ends with.
struct ExceptionName {
  std::uint32_t code;
  const char* name;
};
constexpr ExceptionName kExceptionNames[] = {
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "STATUS_INVALID_DISPOSITION"},
    {0xC000008C, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "STATUS_FLOAT_DENORMAL_OPERAND"},
    {0xC000008E, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC000008F, "STATUS_FLOAT_INEXACT_RESULT"},
    {0xC0000090, "STATUS_FLOAT_INVALID_OPERATION"},
    {0xC0000091, "STATUS_FLOAT_OVERFLOW"},
    {0xC0000092, "STATUS_FLOAT_STACK_CHECK"},
    {0xC0000093, "STATUS_FLOAT_UNDERFLOW"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000138, "STATUS_ORDINAL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC00002B4, "STATUS_FLOAT_MULTIPLE_FAULTS"},
    {0xC00002B5, "STATUS_FLOAT_MULTIPLE_TRAPS"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
    {0xC0000420, "STATUS_ASSERTION_FAILURE"},
};

}  // namespace

std::optional<std::string> death_text(const ExitStatus& status) {
  if (!status.exit_code) return std::nullopt;
  const auto code = static_cast<std::uint32_t>(*status.exit_code);
  // The system's error-severity status codes (the customer bit clear) are
  // exceptions; a program's own exit(-1) is 0xFFFFFFFF, which is not.
  if ((code & 0xE0000000u) != 0xC0000000u) return std::nullopt;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  for (const ExceptionName& known : kExceptionNames) {
    if (known.code == code) return std::string(hex) + " (" + known.name + ")";
  }
  return std::string(hex);
}

}  // namespace fdi::platform
