/*
 * Open refuses every stream, so fd_ keeps its -1 and the destructor has nothing to close.
 */
#include "platform/posix/capture_file.h"

namespace fdi::platform::posix {

CaptureFile::~CaptureFile() = default;
bool CaptureFile::open(std::string_view) { return false; }
void CaptureFile::discard() {}
long CaptureFile::splice_from(int, std::size_t) { return -1; }
ByteBuffer CaptureFile::map() { return {}; }

}  // namespace fdi::platform::posix
