/*
 * Makes pictures, videos, audio and damaged files for tests, mostly by running ffmpeg or heif-enc
 * as child processes, and reads back JPEG sizes and pixels. The makers return the path of the
 * file, or an empty string when a tool or a write failed, so a caller can test the result
 * directly. Intermediate files lie beside the target and are removed after use. Formats the tools
 * are not asked for, such as the EXIF block and the highly compressed PNG, are put together byte
 * by byte. Programs are found through PATH, which FakeFfmpeg changes to put a script in ffmpeg's
 * place.
 */
#include "tests/support/media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Turns an exit status into a maker's result: the path only when the program ended with 0 and left
// a file that is not empty.
std::string result_if(int status, const std::string& path) {
  struct stat st;
  if (status != 0 || ::stat(path.c_str(), &st) != 0 || st.st_size == 0) return "";
  return path;
}

std::string fmt_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Writes through a name with the format's own extension, so `path` may end in
// anything (a JPEG named .heic, a file with no extension).
std::string ffmpeg_picture(const std::string& path, int w, int h, const char* ext,
                           const std::string& source = std::string()) {
  // For "a.heic" with ext "jpg" ffmpeg writes "a.heic.tmp.jpg", choosing the format by that
  // ending. The rename stays within one folder, so it never crosses file systems.
  std::string made = path + ".tmp." + ext;
  // The test pattern source has no end of its own; "-frames:v 1" is what makes ffmpeg stop.
  std::vector<std::string> argv = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   source.empty() ? "testsrc2=size=" + size_text(w, h) + ":rate=1" : source,
                                   "-frames:v",
                                   "1"};
  // ffmpeg's TIFF would otherwise hold subsampled YCbCr, which few readers take.
  if (std::string(ext) == "tiff") argv.insert(argv.end(), {"-pix_fmt", "rgb24"});
  argv.push_back(made);
  int r = run_program(argv);
  if (result_if(r, made).empty() || ::rename(made.c_str(), path.c_str()) != 0) {
    ::unlink(made.c_str());
    return "";
  }
  return path;
}

// Low byte first, as the "II" TIFF header demands: 0x0112 becomes 12 01. put32 keeps the same
// order by writing its low half first.
void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

// Gives the first executable match in PATH order. Empty PATH entries are skipped, so the current
// folder is not searched through them.
std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name == nullptr || *name == '\0') return "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = join(dir, name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

bool have_program(const char* name) { return !find_program(name).empty(); }

// Runs a program to its end and returns its exit status, or -1 for an empty argv, a failed start
// or a death by signal. All three standard streams go to /dev/null, so the child can neither wait
// for terminal input nor fill the test log.
int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // posix_spawnp wants writable char pointers. They point into this copy, which must stay
  // unchanged until the spawn.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The program is looked up in the PATH of this process at the time of the call, so a PATH set by
  // FakeFfmpeg takes effect here.
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal that interrupts the wait is no result; leaving here would leave the child unreaped.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_jpeg(const std::string& dir, int w, int h, const std::string& name) {
  return ffmpeg_picture(join(dir, name), w, h, "jpg");
}

std::string make_png(const std::string& dir, int w, int h, const std::string& name) {
  return ffmpeg_picture(join(dir, name), w, h, "png");
}

// A JPEG of `source` (an ffmpeg lavfi source; empty: the test pattern) with an
// EXIF orientation tag.
static std::string make_exif_jpeg(const std::string& dir, int w, int h, int orientation, const std::string& name,
                                  const std::string& source);

std::string make_jpeg_exif(const std::string& dir, int w, int h, int orientation, const std::string& name) {
  return make_exif_jpeg(dir, w, h, orientation, name, std::string());
}

// The upper left quarter is red and the rest blue, so a test can tell from the colours how a
// reader turned the picture: at 100 x 60 the red box is 50 x 30.
std::string make_marked_jpeg_exif(const std::string& dir, int w, int h, int orientation, const std::string& name) {
  return make_exif_jpeg(dir, w, h, orientation, name,
                        "color=c=blue:s=" + size_text(w, h) + ",drawbox=x=0:y=0:w=" + std::to_string(w / 2) +
                            ":h=" + std::to_string(h / 2) + ":color=red:t=fill");
}

std::string make_picture(const std::string& dir, int w, int h, const std::string& name, const char* format) {
  return ffmpeg_picture(join(dir, name), w, h, format);
}

static std::string make_exif_jpeg(const std::string& dir, int w, int h, int orientation, const std::string& name,
                                  const std::string& source) {
  std::string path = join(dir, name);
  std::string plain = join(dir, "." + name + ".plain.jpg");
  if (ffmpeg_picture(plain, w, h, "jpg", source).empty()) return "";
  std::string jpeg = read_file(plain);
  ::unlink(plain.c_str());
  // The two bytes of the start marker must be there, as the new segment is inserted right behind
  // them.
  if (jpeg.size() < 2) return "";
  // APP1 "Exif": little-endian TIFF header, one IFD with the orientation tag.
  std::string tiff = "II";
  // 42 marks a TIFF header, and 8 is the offset of the directory, which follows these 8 bytes
  // directly.
  put16(tiff, 42);
  put32(tiff, 8);
  put16(tiff, 1);
  // The one entry: tag 0x0112 (orientation), type 3 (16-bit), count 1. The value fills half of a
  // 4-byte field, hence the zero after it; the final 32-bit zero says that no further directory
  // follows.
  put16(tiff, 0x0112);
  put16(tiff, 3);
  put32(tiff, 1);
  put16(tiff, static_cast<unsigned>(orientation));
  put16(tiff, 0);
  put32(tiff, 0);
  // The explicit length 6 keeps the two zero bytes, at which a plain C string would end.
  std::string body = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 6 + 26 bytes of body give 34,
  // written 00 22. It is big-endian, unlike the TIFF data inside.
  size_t len = body.size() + 2;
  std::string app1 = "\xff\xe1";
  app1 += static_cast<char>((len >> 8) & 0xff);
  app1 += static_cast<char>(len & 0xff);
  app1 += body;
  std::string out = jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << out;
  f.close();
  // The stream is tested after close(), so a failed flush also gives an empty result.
  return f ? path : "";
}

std::string make_mp4(const std::string& dir, double seconds, const std::string& name, int w, int h) {
  std::string path = join(dir, name);
  return result_if(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=" + size_text(w, h) + ":rate=25:duration=" + fmt_seconds(seconds),
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path}),
                   path);
}

// Copies the video stream without encoding it again and passes the angle as stream metadata, so
// the coded pictures keep w x h.
std::string make_rotated_mp4(const std::string& dir, int w, int h, int degrees, const std::string& name) {
  std::string plain = join(dir, "." + name + ".plain.mp4");
  if (make_mp4(dir, 1.0, "." + name + ".plain.mp4", w, h).empty()) return "";
  std::string path = join(dir, name);
  int r = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", plain, "-c", "copy",
                       "-metadata:s:v:0", "rotate=" + std::to_string(degrees), path});
  ::unlink(plain.c_str());
  return result_if(r, path);
}

std::string make_audio(const std::string& dir, double seconds, const std::string& name) {
  std::string path = join(dir, name);
  return result_if(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=" + fmt_seconds(seconds), path}),
                   path);
}

// heif-enc reads a picture file, so a PNG is made first. A `thumb_box` of 0 or less leaves the
// thumbnail option out.
std::string make_heic(const std::string& dir, int w, int h, const std::string& name, int thumb_box) {
  std::string png = join(dir, "." + name + ".src.png");
  if (ffmpeg_picture(png, w, h, "png").empty()) return "";
  std::string path = join(dir, name);
  std::vector<std::string> argv = {"heif-enc", "-q", "50"};
  if (thumb_box > 0) {
    argv.push_back("-t");
    argv.push_back(std::to_string(thumb_box));
  }
  argv.push_back("-o");
  argv.push_back(path);
  argv.push_back(png);
  int r = run_program(argv);
  ::unlink(png.c_str());
  return result_if(r, path);
}

// One flat grey at low quality leaves the encoder almost nothing to store, so the file is small
// for its pixel count.
std::string make_flat_heic(const std::string& dir, int w, int h, const std::string& name) {
  std::string png = join(dir, "." + name + ".src.png");
  if (ffmpeg_picture(png, w, h, "png", "color=c=gray:size=" + size_text(w, h)).empty()) return "";
  std::string path = join(dir, name);
  int r = run_program({"heif-enc", "-q", "10", "-p", "preset=ultrafast", "-o", path, png});
  ::unlink(png.c_str());
  return result_if(r, path);
}

// Keeps the first half of a playable file. ffmpeg writes the MP4 index behind the media data
// unless told otherwise, so the cut takes off at least the end of that index.
std::string make_truncated_video(const std::string& dir, const std::string& name) {
  std::string whole_name = "." + name + ".whole.mp4";
  std::string whole = make_mp4(dir, 2.0, whole_name);
  if (whole.empty()) return "";
  std::string data = read_file(whole);
  ::unlink(whole.c_str());
  return make_file(dir, name, data.substr(0, data.size() / 2));
}

std::string make_file(const std::string& dir, const std::string& name, const std::string& content) {
  std::string path = join(dir, name);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  return f ? path : "";
}

// Walks the segments up to the frame header, without decoding. Returns 0 with *w and *h set, or -1
// with both untouched.
int read_jpeg_size(const std::string& path, int* w, int* h) {
  std::string d = read_file(path);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return -1;
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (byte(i) != 0xff) return -1;
    unsigned char marker = byte(i + 1);
    // A marker may be preceded by any number of 0xff fill bytes; one step forward tries again from
    // the next.
    if (marker == 0xff) {
      ++i;
      continue;
    }
    size_t len = (static_cast<size_t>(byte(i + 2)) << 8) | byte(i + 3);
    // Frame headers use c0 to cf, except c4 (Huffman tables), c8 (reserved) and cc (arithmetic
    // coding conditions).
    bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      // Behind marker and length come one precision byte, the height and then the width, so 9
      // bytes are needed. For 640 x 480 the last four are 01 e0 02 80.
      if (i + 9 > d.size()) return -1;
      *h = (byte(i + 5) << 8) | byte(i + 6);
      *w = (byte(i + 7) << 8) | byte(i + 8);
      return 0;
    }
    // The end marker or the start of scan data means that no frame header came first. A length
    // below 2 is invalid, as it must count itself.
    if (marker == 0xd9 || marker == 0xda || len < 2) return -1;
    // The length leaves out the two marker bytes: a segment with length 16 takes up 18.
    i += 2 + len;
  }
  return -1;
}

// Puts a shell script named ffmpeg, with `body` as its commands, in front of PATH. The change
// holds for the whole process, so overlapping objects must be destroyed in reverse order to get
// the first PATH back.
FakeFfmpeg::FakeFfmpeg(const std::string& dir, const std::string& body) : bin_(dir + "/bin") {
  old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::mkdir(bin_.c_str(), 0700);
  std::string script = bin_ + "/ffmpeg";
  std::ofstream f(script);
  f << "#!/bin/sh\n" << body << "\n";
  f.close();
  ::chmod(script.c_str(), 0700);
  ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
}

FakeFfmpeg::~FakeFfmpeg() { ::setenv("PATH", old_path_.c_str(), 1); }

// Writes a valid PNG whose file is tiny beside its decoded size, without ever holding all the
// pixels in memory.
std::string make_png_bomb(const std::string& dir, const std::string& name, uint32_t W, uint32_t H, bool rgba16) {
  // W x H pixels, all 0: rows of a filter byte and the row's bytes, 16 rows
  // per deflate block (the last block may hold fewer). Each block is
  // compressed once with a full flush, which leaves it independent of what
  // came before, and then repeated; the Adler-32 of the whole stream is
  // combined from the blocks'.
  const uint32_t rows_per_block = 16;
  // One byte per grey pixel or 8 for 16-bit RGBA, plus the filter byte: W = 15792 in RGBA gives
  // 126,337 bytes a row.
  const size_t row = static_cast<size_t>(W) * (rgba16 ? 8 : 1) + 1;
  // Each repeated block stands for exactly 16 rows, so any other height is refused.
  if (W == 0 || H == 0 || H % rows_per_block != 0) return "";
  std::string raw(row * rows_per_block, '\0');
  z_stream z{};
  // Negative window bits ask for raw deflate data. The zlib header and checksum are added by hand
  // below, since they may occur only once around the repeated blocks.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // Zeros shrink far more than 100 to 1, and the 4096 covers small inputs; the check of avail_in
  // confirms that the block went in whole.
  std::string block(raw.size() / 100 + 4096, '\0'), last(64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(&raw[0]);
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(&block[0]);
  z.avail_out = static_cast<uInt>(block.size());
  bool ok = deflate(&z, Z_FULL_FLUSH) == Z_OK && z.avail_in == 0;
  block.resize(block.size() - z.avail_out);
  z.next_out = reinterpret_cast<Bytef*>(&last[0]);
  z.avail_out = static_cast<uInt>(last.size());
  // With no input left this gives just the end of the stream, kept apart because a final mark
  // inside the repeated block would stop the reader after the first copy.
  ok = ok && deflate(&z, Z_FINISH) == Z_STREAM_END;
  last.resize(last.size() - z.avail_out);
  deflateEnd(&z);
  if (!ok) return "";
  uLong one = adler32(1L, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
  // 1 is the Adler-32 of no data; each turn appends the checksum of one more block without reading
  // its bytes again.
  uLong adler = 1L;
  for (uint32_t i = 0; i < H / rows_per_block; ++i)
    adler = adler32_combine(adler, one, static_cast<z_off_t>(raw.size()));

  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  };
  // A PNG chunk's length counts the data alone, while its CRC covers the type and the data. The
  // empty IEND chunk thus has length 0 but still a CRC.
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out,
         static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  be32(ihdr, W);
  be32(ihdr, H);
  // 8-bit grey or 16-bit RGBA, no interlace.
  ihdr += rgba16 ? std::string("\x10\x06\x00\x00\x00", 5) : std::string("\x08\x00\x00\x00\x00", 5);
  // The two-byte zlib header that the raw deflate stream lacks.
  std::string idat = "\x78\xda";
  for (uint32_t i = 0; i < H / rows_per_block; ++i) idat += block;
  idat += last;
  be32(idat, static_cast<uint32_t>(adler));
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", std::string());
  std::string path = join(dir, name);
  return write_file(path, png) ? path : "";
}

// 15792 is 987 blocks of 16 rows. Decoded, the picture takes 15792 x 15792 x 8 = 1,995,098,112
// bytes, which keeps a decoder busy.
std::string make_slow_png(const std::string& dir, const std::string& name) {
  return make_png_bomb(dir, name, 15792, 15792, true);
}

// Decodes to 3 bytes per pixel without scaling; `w` and `h` serve only to check the amount, so 4 x
// 2 must give 24 bytes. *rgb is overwritten even when the result is -1.
int read_rgb(const std::string& jpeg, int w, int h, std::string* rgb) {
  std::string out = jpeg + ".rgb";
  int r = run_program(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", jpeg, "-f", "rawvideo", "-pix_fmt", "rgb24", out});
  *rgb = read_file(out);
  ::unlink(out.c_str());
  return r == 0 && rgb->size() == static_cast<size_t>(w) * h * 3 ? 0 : -1;
}
