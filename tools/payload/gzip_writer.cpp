#include "tools/payload/gzip_writer.h"

#include <zlib.h>

#include "decompressor/payload_format.h"

bool gzip_deterministic(const std::vector<u8>& data, std::vector<u8>* out, std::string* error)
{
    out->assign({GZIP_ID1, GZIP_ID2, GZIP_CM_DEFLATE, 0 /* FLG */, 0, 0, 0, 0 /* MTIME */,
                 GZIP_XFL_MAX_COMPRESSION, GZIP_OS_UNIX});

    z_stream s{};
    // Raw deflate: the member header and trailer are ours.  The largest
    // memory level makes longer blocks: inflate builds about half the decode
    // tables it would for level 8.
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = "deflateInit2 failed";
        return false;
    }
    size_t header = out->size();
    out->resize(header + deflateBound(&s, data.size()));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = (uInt)data.size();
    s.next_out = out->data() + header;
    s.avail_out = (uInt)(out->size() - header);
    int rc = deflate(&s, Z_FINISH);
    size_t produced = s.total_out;
    deflateEnd(&s);
    if (rc != Z_STREAM_END) {
        *error = "deflate did not finish";
        return false;
    }
    out->resize(header + produced);

    u32 crc = (u32)crc32(0, data.data(), (uInt)data.size());
    u32 isize = (u32)data.size();
    for (u32 v : {crc, isize})
        for (int i = 0; i < 4; i++)
            out->push_back((u8)(v >> (8 * i)));
    return true;
}
