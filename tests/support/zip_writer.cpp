/*
 * Builds a zip archive in memory from a list of items. The add calls wrap their arguments in a
 * ZipItem and append it to items_, the one piece of state, so archive order is call order. bytes()
 * walks that list once with two growing strings, local entries in one and directory records in the
 * other, then joins them and adds the end record. save() puts the same bytes on disk. Nothing
 * checks names for sense or uniqueness.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace tovik::test {

namespace {

// Zip numbers are little-endian whatever the host is: put32 writes the low half first, so
// 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The negative window size of -15 asks zlib for a bare deflate stream without its own header and
// checksum, which is the form zip entries hold.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Sized to the worst case, so one deflate call with Z_FINISH can end the stream; the surplus is
  // cut off afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

ZipWriter& ZipWriter::add(std::string name, std::string data) {
  ZipItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  return add(std::move(item));
}

ZipWriter& ZipWriter::add_dir(std::string name) {
  ZipItem item;
  item.name = std::move(name);
  item.deflate = false;
  // The upper 16 bits hold the Unix mode (a directory, 0755) and 0x10 is the DOS directory
  // attribute. The name is stored as given, with no slash added.
  item.external = (040755u << 16) | 0x10;
  return add(std::move(item));
}

ZipWriter& ZipWriter::add_symlink(std::string name, std::string target) {
  ZipItem item;
  item.name = std::move(name);
  // A zip symlink keeps its target path as the entry's content; the mode 0120777 is what marks it
  // as a link.
  item.data = std::move(target);
  item.deflate = false;
  item.external = 0120777u << 16;
  return add(std::move(item));
}

ZipWriter& ZipWriter::add_bad_crc(std::string name, std::string data) {
  // Must be computed before data is moved into the item. XOR with a non-zero constant cannot give
  // back the same value, so the stored CRC is sure to be wrong.
  uint32_t good =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  ZipItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  item.crc = good ^ 0xdeadbeefu;
  return add(std::move(item));
}

ZipWriter& ZipWriter::add(ZipItem item) {
  items_.push_back(std::move(item));
  return *this;
}

std::string ZipWriter::bytes() const {
  std::string out, central;
  for (const ZipItem& item : items_) {
    const uint32_t crc = item.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
    const std::string body = item.deflate ? raw_deflate(item.data) : item.data;
    const uint16_t method = item.deflate ? 8 : 0;
    // Taken before the local header is appended, because the directory record has to point at the
    // header's first byte.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t flags = 0x0800;  // names are UTF-8
    const uint16_t time = 0x6000, date = 0x5a21;

    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    // Changes the claim, not the content: with cut_to = 10 and a 40-byte body both headers say 10,
    // yet 40 bytes follow and later offsets still count them.
    put32(out, item.cut_to.value_or(static_cast<uint32_t>(body.size())));
    put32(out, item.stated_size.value_or(static_cast<uint32_t>(item.data.size())));
    put16(out, static_cast<uint32_t>(item.name.size()));
    put16(out, 0);
    out += item.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, (uint32_t{item.made_by_os} << 8) | 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, time);
    put16(central, date);
    put32(central, crc);
    put32(central, item.cut_to.value_or(static_cast<uint32_t>(body.size())));
    put32(central, item.stated_size.value_or(static_cast<uint32_t>(item.data.size())));
    put16(central, static_cast<uint32_t>(item.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, item.external);
    put32(central, offset);
    central += item.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(items_.size()));
  put16(out, static_cast<uint32_t>(items_.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::filesystem::path ZipWriter::save(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string b = bytes();
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace tovik::test
