// Reading the entries of a received zip archive: the name as its writer meant it,
// and whether the entry is a symbolic link.
#pragma once

#include <QString>
#include <zip.h>

namespace zt {

// The entry's name. A name flagged UTF-8 (or plain ASCII) is read as UTF-8; an
// unflagged one as the writers of transfer archives store it, in the ANSI code
// page of ztreplication.conf (never as CP437, which no such writer uses).
QString zipEntryName(zip_t *z, zip_uint64_t index);

// Whether the entry was stored as a symbolic link (Unix attributes).
bool zipEntryIsLink(zip_t *z, zip_uint64_t index);

}  // namespace zt
