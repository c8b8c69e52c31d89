#include "media/video_probe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "base/bounded_copy.h"

namespace tavri::media {

namespace {

// The demuxers a probe may use, by the names libavformat matches a
// demuxer's name list against ("mov,mp4,m4a,3gp,3g2,mj2" is one demuxer).
// Playlist, concat, image-sequence and every other demuxer that can name a
// second file stay out.
constexpr const char kContainers[] = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mp3,flv,wav";
// A protocol list no protocol is named in: no URL can be opened at all, in
// the probe's context or in the inner contexts demuxers such as concat make
// (libavformat copies the list to them; an io_open callback does not reach
// them).
constexpr const char kNoProtocol[] = "none";
constexpr int kBufferSize = 64 * 1024;

// What went wrong in the running probe, per job thread: the last error line
// libavformat logged and whether a demuxer asked for another file.
struct ProbeNotes {
  std::string last_error;
  bool nested_open = false;
};
thread_local ProbeNotes t_notes;

void keep_log_line(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[256];
  int prefix = 0;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) t_notes.last_error = text;
}

// The descriptor as libavformat's input: reads at a position of its own
// (pread), so the descriptor's shared file offset is left alone.
struct FdInput {
  int fd;
  int64_t pos;
  int64_t size;
};

int read_input(void* opaque, uint8_t* buf, int len) {
  auto* in = static_cast<FdInput*>(opaque);
  for (;;) {
    ssize_t n = ::pread(in->fd, buf, static_cast<size_t>(len), in->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    in->pos += n;
    return static_cast<int>(n);
  }
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<FdInput*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return in->size;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = in->pos;
  } else if (whence == SEEK_END) {
    base = in->size;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  int64_t to = 0;
  if (__builtin_add_overflow(base, offset, &to) || to < 0) return AVERROR(EINVAL);
  in->pos = to;
  return to;
}

// Every open a demuxer makes through the probe's context beyond the one
// input (an HLS playlist's entry, a MOV data reference ...) ends here and is
// refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  t_notes.nested_open = true;
  return AVERROR(EPERM);
}

struct IoFree {
  void operator()(AVIOContext* pb) const {
    // libavformat may have replaced the buffer it was given.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
};
struct InputClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

void answer(HelperReply* r, int status, const std::string& why) {
  r->status = status;
  std::string text = why;
  if (!t_notes.last_error.empty()) text += " (" + t_notes.last_error + ")";
  if (text.size() >= sizeof r->message) text.resize(sizeof r->message - 1);
  base::bounded::copy(r->message, sizeof r->message, text.c_str());
}

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

void probe(int src_fd, HelperReply* r) {
  struct stat st;
  if (::fstat(src_fd, &st) != 0 || !S_ISREG(st.st_mode)) return answer(r, kProbeNotOpened, "not a regular file");
  FdInput in{src_fd, 0, static_cast<int64_t>(st.st_size)};
  auto* buf = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buf == nullptr) return answer(r, kProbeNotOpened, "out of memory");
  std::unique_ptr<AVIOContext, IoFree> pb(
      avio_alloc_context(buf, kBufferSize, 0, &in, read_input, nullptr, seek_input));
  if (!pb) {
    av_free(buf);
    return answer(r, kProbeNotOpened, "out of memory");
  }

  // The container is found here, from the content alone (no name is known,
  // so no extension sways it), and checked before its demuxer runs at all.
  const AVInputFormat* format = nullptr;
  int err = av_probe_input_buffer2(pb.get(), &format, "", nullptr, 0, 0);
  if (err < 0 || format == nullptr) return answer(r, kProbeNotOpened, "no container recognised");
  if (av_match_list(format->name, kContainers, ',') <= 0) {
    return answer(r, kProbeNotOpened, std::string("container not allowed: ") + format->name);
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return answer(r, kProbeNotOpened, "out of memory");
  raw->pb = pb.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_nested_open;
  // The container list once more, which libavformat checks itself, and the
  // protocol list, which it hands on to inner contexts.
  AVDictionary* opts_raw = nullptr;
  av_dict_set(&opts_raw, "protocol_whitelist", kNoProtocol, 0);
  av_dict_set(&opts_raw, "format_whitelist", kContainers, 0);
  av_dict_set(&opts_raw, "enable_drefs", "0", 0);
  err = avformat_open_input(&raw, "", format, &opts_raw);
  std::unique_ptr<AVDictionary, DictFree> opts(opts_raw);
  // On failure avformat_open_input has freed the context already.
  if (err < 0)
    return answer(r, kProbeNotOpened,
                  "cannot open the " + std::string(format->name) + " container: " + av_error_text(err));
  std::unique_ptr<AVFormatContext, InputClose> ctx(raw);
  if (t_notes.nested_open) return answer(r, kProbeNotOpened, "it refers to another file");
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0)
    return answer(r, kProbeNoStreams, "its streams cannot be read");
  if (t_notes.nested_open) return answer(r, kProbeNotOpened, "it refers to another file");
  r->status = kProbeDone;
  r->duration_us = ctx->duration == AV_NOPTS_VALUE || ctx->duration < 0 ? -1 : ctx->duration;
}

}  // namespace

void init_video_probes() {
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(keep_log_line);
}

void probe_video(int src_fd, HelperReply* r) {
  *r = HelperReply{};
  r->duration_us = -1;
  t_notes = ProbeNotes{};
  probe(src_fd, r);
  t_notes = ProbeNotes{};
}

}  // namespace tavri::media
