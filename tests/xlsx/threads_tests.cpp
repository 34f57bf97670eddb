// The workbook layer's threads on their own: the deflater that compresses an edited part in
// blocks side by side, and the reader that inflates a part ahead of its parser.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "helpers.h"
#include "xlsx/block_deflate.h"
#include "xlsx/fixtures.h"
#include "xlsx/package.h"
#include "xlsx/prefetch_reader.h"

namespace {

namespace fx = xlsx_fixtures;
using xlsx::detail::BlockDeflate;
using xlsx::detail::Package;
using xlsx::detail::PrefetchReader;

constexpr std::size_t MiB = 1 << 20;

// Bytes that do not compress.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Rows of a sheet, repeating with a period that no block size divides: the deflater's matches
// reach back across the ends of its blocks.
std::string rows(std::size_t size) {
    std::string out;
    for (int r = 0; out.size() < size; ++r) {
        out += "<row r=\"" + std::to_string(r % 997) + "\"><c t=\"s\"><v>" +
               std::to_string((r * 7919) % 1013) + "</v></c></row>";
    }
    out.resize(size);
    return out;
}

std::string raw_inflate(const std::string& deflated) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << "the blocks are no complete deflate stream";
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

TEST(XlsxBlockDeflate, BlocksJoinedAreOneStreamOfTheBytesGiven) {
    const struct {
        const char* what;
        std::string data;
        std::size_t piece;  // added this many bytes at a time
    } cases[] = {
        {"nothing", "", 1},
        {"a few bytes", "<sheetData/>", 5},
        {"rows over several blocks, in odd pieces", rows(3 * MiB + 77), 4099},
        {"rows ending on a block's end, whole", rows(2 * MiB), 2 * MiB},
        {"noise over several blocks", noise(MiB + MiB / 2 + 3, 7), 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BlockDeflate deflate;
        for (std::size_t at = 0; at < c.data.size(); at += c.piece) {
            deflate.add(std::string_view(c.data).substr(at, c.piece));
        }
        deflate.finish();
        std::string joined;
        for (const std::string& block : deflate.compressed()) {
            joined += block;
        }
        EXPECT_EQ(deflate.compressed_size(), joined.size());
        EXPECT_EQ(deflate.size(), c.data.size());
        EXPECT_EQ(deflate.crc(),
                  static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data.data()),
                                                   static_cast<uInt>(c.data.size()))));
        EXPECT_TRUE(raw_inflate(joined) == c.data);
    }
}

// An archive with one stored entry, "part", holding `content`.
class XlsxPrefetch : public ::testing::Test {
  protected:
    TempDir dir;

    std::filesystem::path archive(const std::string& content) {
        auto path = dir / "parts.zip";
        fx::write_raw_zip(path, {{"part", content}});
        return path;
    }
};

TEST_F(XlsxPrefetch, ChunksInOrderMakeThePart) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{1} << 18, 3 * MiB + 5}) {
        SCOPED_TRACE(size);
        const std::string content = noise(size, static_cast<std::uint32_t>(size));
        const Package package(archive(content));
        PrefetchReader reader(package, 0);
        std::string read;
        for (const std::vector<char>* chunk = &reader.next(); !chunk->empty();
             chunk = &reader.next()) {
            read.append(chunk->data(), chunk->size());
        }
        EXPECT_TRUE(read == content);
        EXPECT_TRUE(reader.next().empty());  // the end stays the end
    }
}

TEST_F(XlsxPrefetch, DamageIsThrownToTheReaderAfterTheChunksBeforeIt) {
    const std::string content = noise(2 * MiB, 3);
    const auto path = archive(content);
    // The last bytes of the stored entry changed: its check sum fails at the end.
    std::string bytes = fx::read_file(path);
    const auto at = bytes.find(content.substr(content.size() - 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 10] = static_cast<char>(~bytes[at + 10]);
    fx::write_file(path, bytes);

    const Package package(path);
    PrefetchReader reader(package, 0);
    std::size_t read = 0;
    try {
        for (;;) {
            const std::vector<char>& chunk = reader.next();
            ASSERT_FALSE(chunk.empty()) << "the damage went unnoticed";
            read += chunk.size();
        }
    } catch (const xlsx::Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot inflate its part part"), std::string::npos)
            << e.what();
    }
    // The check sum is known at the end: every chunk came, and the error instead of the end.
    EXPECT_EQ(read, content.size());
}

// The reader is left after its first chunk, while its thread waits for room ahead.
TEST_F(XlsxPrefetch, LeftEarlyItsThreadEnds) {
    const Package package(archive(noise(3 * MiB, 11)));
    for (int round = 0; round < 5; ++round) {
        PrefetchReader reader(package, 0);
        EXPECT_FALSE(reader.next().empty());
    }
}

}  // namespace
