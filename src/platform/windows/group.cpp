#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/cleanup_record.h"
#include "platform/process.h"
#include "platform/windows/job.h"
#include "platform/windows/wide.h"

namespace fdi::platform {
namespace windows {
namespace {

// How long end_job waits for what it ended, as the POSIX side does.
constexpr DWORD kEndWaitMs = 2000;

struct Opened {
  DWORD pid;
  HANDLE process;
};

// The image's file name, without its folder.
std::string image_name(HANDLE process) {
  wchar_t path[MAX_PATH * 2];
  DWORD length = static_cast<DWORD>(std::size(path));
  if (!QueryFullProcessImageNameW(process, 0, path, &length)) return "?";
  const std::wstring_view full(path, length);
  const std::size_t slash = full.find_last_of(L"\\/");
  return to_utf8(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

// The ids of the processes in `job` now; empty when it cannot be asked.
std::vector<DWORD> member_ids(HANDLE job) {
  std::vector<DWORD> ids;
  DWORD room = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD size =
        static_cast<DWORD>(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR));
    const auto storage = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.get());
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, size, nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
      return ids;
    }
    if (GetLastError() != ERROR_MORE_DATA) return ids;
    room = std::max<DWORD>(room * 2, list->NumberOfAssignedProcesses + 16);
  }
  return ids;
}

bool listed(const std::vector<DWORD>& ids, DWORD pid) {
  return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

// The processes in `job` now, each opened. An id is checked against the
// job's list once more after it was opened: while a process is held open,
// no other takes its id, so one still listed then is the job's own, never a
// newcomer that took the id of a member that ended meanwhile.
std::vector<Opened> open_members(HANDLE job) {
  std::vector<Opened> opened;
  for (const DWORD pid : member_ids(job)) {
    const HANDLE process = OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) opened.push_back({pid, process});
  }
  const std::vector<DWORD> still = member_ids(job);
  std::vector<Opened> members;
  for (const Opened& one : opened) {
    if (listed(still, one.pid)) {
      members.push_back(one);
    } else {
      CloseHandle(one.process);
    }
  }
  return members;
}

}  // namespace

HANDLE make_job() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Refused, the job still ends what is in it when asked to; only a killed
  // program's velm would then live on.
  (void)SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

std::vector<JobMember> end_job(HANDLE job, DWORD wait_ms) {
  std::vector<Opened> dying = open_members(job);
  const bool job_ended = TerminateJobObject(job, 1) != 0;
  // What the members started between the listing and the end.
  for (const Opened& late : open_members(job)) {
    if (std::any_of(dying.begin(), dying.end(),
                    [&](const Opened& seen) { return seen.pid == late.pid; })) {
      CloseHandle(late.process);
    } else {
      dying.push_back(late);
    }
  }
  std::vector<JobMember> ended;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (const Opened& member : dying) {
    // Without the job's end, each member is ended by the handle that was
    // checked to be in the job.
    if (job_ended || TerminateProcess(member.process, 1)) {
      ended.push_back({member.pid, image_name(member.process)});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      WaitForSingleObject(member.process, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
    }
    CloseHandle(member.process);
  }
  return ended;
}

}  // namespace windows

// The job is forgotten by the cleanup record before its handle closes, so an
// interruption never uses a closed handle; closing it ends what is left.
void ChildGroup::release() noexcept {
  if (id_ == 0) return;
  cleanup_record::forget_child(id_);
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(id_, 0)));
}

// A job holds everything its child started, wherever it went: nothing leaves
// it, and nothing comes back to this process from elsewhere.
LeftBehind end_left_behind(ChildGroup group) {
  LeftBehind ended;
  if (!group) return ended;
  for (windows::JobMember& member :
       windows::end_job(reinterpret_cast<HANDLE>(group.id()), windows::kEndWaitMs)) {
    ended.in_group.push_back({member.pid, std::move(member.image)});
  }
  return ended;
}

std::vector<LeftRunning> end_unclaimed() { return {}; }

}  // namespace fdi::platform
