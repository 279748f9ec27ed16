#include "sync/zipentry.h"

#include "core/ansicodec.h"

#include <sys/stat.h>

namespace zt {

QString zipEntryName(zip_t *z, zip_uint64_t index) {
    const char *raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!raw) return QString();
    const QByteArray bytes(raw);
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return QString::fromLatin1(bytes);
    // Read strictly, libzip leaves a name flagged UTF-8 as it is and converts an
    // unflagged one from CP437: unchanged bytes tell the flag.
    const char *strict = zip_get_name(z, index, ZIP_FL_ENC_STRICT);
    if (strict && bytes == QByteArray(strict)) return QString::fromUtf8(bytes);
    return decodeAnsi(bytes);
}

bool zipEntryIsLink(zip_t *z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace zt
