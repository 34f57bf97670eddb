/*
 * Writes zip archives whose large entries are generated while libzip compresses them, so that a
 * part of gigabytes needs only one chunk in memory. write_zip registers each entry as a buffer or
 * as a callback source; the data is pulled later, inside zip_close. There streamed_callback drains
 * the current chunk and asks the producer for the next, and producers from streamed_part frame
 * that output with an opening and a closing tag. entry_size reads the resulting uncompressed size
 * back.
 */
#include "streamed_zip.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace bench {

namespace {

// Allocated by write_zip and deleted on ZIP_SOURCE_FREE. Opening does not rewind it, so its data
// can be read only once.
struct StreamedPart {
    Producer produce;
    std::string chunk;
    std::size_t at = 0;
    bool done = false;
};

zip_int64_t streamed_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto& part = *static_cast<StreamedPart*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return 0;
        case ZIP_SOURCE_READ: {
            std::size_t written = 0;
            auto* out = static_cast<char*>(data);
            while (written < length) {
                if (part.at == part.chunk.size()) {
                    if (part.done) break;
                    part.chunk.clear();
                    part.at = 0;
                    // False marks the last chunk, which may still carry text such as the closing
                    // tag, so `done` takes effect only once that chunk is drained.
                    if (!part.produce(part.chunk)) part.done = true;
                    continue;
                }
                const std::size_t n =
                    std::min<std::size_t>(length - written, part.chunk.size() - part.at);
                std::copy_n(part.chunk.data() + part.at, n, out + written);
                part.at += n;
                written += n;
            }
            return static_cast<zip_int64_t>(written);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return 2 * sizeof(int);
        case ZIP_SOURCE_FREE:
            delete &part;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

}  // namespace

void write_zip(const std::string& path, std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create " + path);
    for (Entry& entry : entries) {
        zip_source_t* source = nullptr;
        if (entry.produce) {
            source = zip_source_function(archive, streamed_callback,
                                         new StreamedPart{std::move(entry.produce), {}, 0, false});
        } else {
            // The final 0 leaves the buffer with the entry, so `entries` must stay unchanged until
            // zip_close has read it.
            source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        }
        const zip_int64_t index =
            source ? zip_file_add(archive, entry.name.c_str(), source, 0) : -1;
        if (index < 0) throw std::runtime_error("cannot add " + entry.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path);
}

Producer streamed_part(std::string open, std::string close, std::uint64_t bytes,
                       std::function<void(std::string& chunk)> fill) {
    auto written = std::make_shared<std::uint64_t>(0);
    return [=](std::string& chunk) {
        if (*written == 0) chunk += open;
        // With bytes = 0 the first call emits both tags and ends. The all-ones value records that
        // the close was written, so further calls add nothing.
        if (*written >= bytes) {
            if (*written != ~std::uint64_t{0}) chunk += close;
            *written = ~std::uint64_t{0};
            return false;
        }
        // The whole chunk is counted afterwards, so the caller must pass it in empty, and `fill`
        // must append something or the size is never reached.
        fill(chunk);
        *written += chunk.size();
        return true;
    };
}

std::uint64_t entry_size(const std::string& path, const std::string& name) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) return 0;
    zip_stat_t st;
    std::uint64_t size = 0;
    if (zip_stat(archive, name.c_str(), 0, &st) == 0) size = st.size;
    zip_discard(archive);
    return size;
}

}  // namespace bench
