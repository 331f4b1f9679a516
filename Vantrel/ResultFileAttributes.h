#pragma once
// Extended attributes (the ACL among them) of the result file, copied from the file a new one replaces.

#include "ResultFileCalls.h"

namespace vantrel::result_file {

// Gives the file to exactly the extended attributes of the file from: those to got of its own (an ACL
// inherited from the folder's default) go unless from has them too; from's are set where to's differ.
// False when one cannot be read, set or removed.
[[nodiscard]] bool CopyAttributes(ResultFileCalls& calls, int from, int to);

}  // namespace vantrel::result_file
