/*
 * Turns an error kind into its fixed diagnostic name; the views refer to string literals, so they
 * stay valid for the whole run.
 */
#include "platform/error.h"

namespace fdi::platform {

std::string_view kind_name(ErrorKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added to the enum but not here.
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::ResourceBusy: return "ResourceBusy";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value without a case, such as an integer cast to the enum; without this
  // return, that call would be undefined behaviour.
  return "Uncategorized";
}

}  // namespace fdi::platform
