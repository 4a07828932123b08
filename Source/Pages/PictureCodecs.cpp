// The picture decoders over libjpeg and libmng, from memory. This unit sees
// only the libraries' headers and plain types: the win32 build compiles it
// without the Windows macros, so that the headers describe Debian's ELF
// libraries as they were built (calling conventions, boolean and INT32).
#include "PictureCodecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <libmng.h>

#include "Pages/PageTypes.h"

namespace Pages {

namespace {

// True when a picture of the size may be allocated at all.
bool SizeAllowed(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return false;
  if (width > uint32_t(kMaxPictureSide) || height > uint32_t(kMaxPictureSide)) return false;
  return int64_t(width) * int64_t(height) <= kMaxPicturePixels;
}

// ---------------------------------------------------------------------------
// libjpeg from memory

// libjpeg's standard error manager ends the process; this one jumps back
// into the decode with the message kept for nobody (a bad picture is not
// reported, it is only not shown).
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf exit;
};

void JpegErrorExit(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  longjmp(error->exit, 1);
}

void JpegNoMessage(j_common_ptr) {}

void JpegSourceNothing(j_decompress_ptr) {}

// At the end of the buffer libjpeg gets a fake end-of-image marker rather
// than "no data yet": a suspended read would wait for rows that never come.
boolean JpegFillInput(j_decompress_ptr info) {
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  info->src->next_input_byte = kEnd;
  info->src->bytes_in_buffer = 2;
  return TRUE;
}

void JpegSkipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = info->src;
  const size_t skip = size_t(count) < source->bytes_in_buffer ? size_t(count) : source->bytes_in_buffer;
  source->next_input_byte += skip;
  source->bytes_in_buffer -= skip;
}

void SetJPEGMemorySource(j_decompress_ptr info, const uint8_t* data, size_t size) {
  if (!info->src) {
    info->src = static_cast<jpeg_source_mgr*>(
        (*info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(info), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  }
  jpeg_source_mgr* source = info->src;
  source->init_source = JpegSourceNothing;
  source->fill_input_buffer = JpegFillInput;
  source->skip_input_data = JpegSkipInput;
  source->resync_to_restart = jpeg_resync_to_restart;
  source->term_source = JpegSourceNothing;
  source->next_input_byte = data;
  source->bytes_in_buffer = size;
}

// The decode proper. No object with a destructor lives in this frame: the
// error manager leaves it by longjmp.
}  // namespace

uint8_t* DecodeJpegRgb(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
  jpeg_decompress_struct info;
  JpegError error;
  uint8_t* volatile pixels = nullptr;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  error.manager.output_message = JpegNoMessage;
  if (setjmp(error.exit)) {
    jpeg_destroy_decompress(&info);
    std::free(pixels);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  SetJPEGMemorySource(&info, data, size);
  (void)jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  if (!SizeAllowed(info.output_width, info.output_height) || info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  const size_t rowBytes = size_t(info.output_width) * 3;
  pixels = static_cast<uint8_t*>(std::calloc(size_t(info.output_height), rowBytes));
  if (!pixels) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  (void)jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + size_t(info.output_scanline) * rowBytes;
    // A damaged stream still advances: the fake end marker fills the rest.
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
  }
  *width = int32_t(info.output_width);
  *height = int32_t(info.output_height);
  (void)jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

namespace {

// ---------------------------------------------------------------------------
// libmng over memory

// The largest block libmng may have for the stream it works on (set
// around every call into it, all on one thread): a damaged frame can ask
// for gigabytes, and copying such a frame on every pass of a loop would
// hold the page for seconds.
thread_local size_t t_allocationLimit = SIZE_MAX;

struct AllocationLimit {
  explicit AllocationLimit(size_t limit) : saved(t_allocationLimit) { t_allocationLimit = limit; }
  ~AllocationLimit() { t_allocationLimit = saved; }
  size_t saved;
};

mng_ptr MNG_DECL MngAlloc(mng_size_t length) {
  if (length > t_allocationLimit) return nullptr;
  return std::calloc(1, length);
}
void MNG_DECL MngFree(mng_ptr block, mng_size_t) { std::free(block); }
mng_bool MNG_DECL MngOpen(mng_handle) { return MNG_TRUE; }
mng_bool MNG_DECL MngClose(mng_handle) { return MNG_TRUE; }

mng_uint32 MNG_DECL MngTicks(mng_handle) { return PageNow(); }

}  // namespace


// ---------------------------------------------------------------------------
// libmng kept open for an animation

struct MngState {
  std::vector<uint8_t> data;  // the stream while it is read
  size_t position = 0;
  mng_handle handle = MNG_NULL;
  uint32_t width = 0, height = 0;
  uint8_t* canvas = nullptr;  // width x height x 4, made at the header
  bool refused = false;
  uint32_t nextFrameTime = 0, lastTime = 0;
  bool finished = false;          // shown whole by its first display: a still picture
  bool firstFramePending = true;
  bool stopped = false;
  bool refreshed = false;
  // Before the header only libmng's own records; then two canvases' worth.
  size_t allocationLimit = size_t(16) << 20;
  // Rows drawn in the current update, and whether it was cut short.
  uint64_t linesDrawn = 0;
  uint32_t mendsPassed = 0;
  bool overrun = false;
};

namespace {

// A stream whose frames have no delay between them keeps libmng drawing
// without a timer wait, inside one display call: an update draws at most
// this many frames' rows, then the animation stops where it is.
constexpr int kMaxFramesPerUpdate = 64;

MngState* StateOf(mng_handle handle) { return static_cast<MngState*>(mng_get_userdata(handle)); }

mng_bool MNG_DECL AnimRead(mng_handle handle, mng_ptr buffer, mng_uint32 length, mng_uint32p read) {
  MngState* state = StateOf(handle);
  const size_t left = state->data.size() - state->position;
  const size_t count = length < left ? length : left;
  if (count) std::memcpy(buffer, state->data.data() + state->position, count);
  state->position += count;
  *read = mng_uint32(count);
  return MNG_TRUE;
}

mng_bool MNG_DECL AnimHeader(mng_handle handle, mng_uint32 width, mng_uint32 height) {
  MngState* state = StateOf(handle);
  if (state->canvas || !SizeAllowed(width, height)) {
    state->refused = true;
    return MNG_FALSE;
  }
  state->canvas = static_cast<uint8_t*>(std::calloc(size_t(width) * height, 4));
  if (!state->canvas) {
    state->refused = true;
    return MNG_FALSE;
  }
  state->width = width;
  state->height = height;
  const size_t canvasBytes = size_t(width) * height * 4;
  if (canvasBytes * 2 > state->allocationLimit) state->allocationLimit = canvasBytes * 2;
  t_allocationLimit = state->allocationLimit;
  return mng_set_canvasstyle(handle, MNG_CANVAS_ABGR8_PM) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}

mng_ptr MNG_DECL AnimCanvasLine(mng_handle handle, mng_uint32 line) {
  MngState* state = StateOf(handle);
  if (!state->canvas || line >= state->height) return nullptr;
  if (++state->linesDrawn > uint64_t(kMaxFramesPerUpdate) * state->height) {
    // libmng writes every row it is handed and offers no way back out of a
    // loop without delays but its freeze: the rest of the pass goes to a
    // spare row, and the animation stops where it is.
    if (!state->overrun) (void)mng_display_freeze(handle);
    state->overrun = true;
    static uint8_t spare[size_t(kMaxPictureSide) * 4];
    return spare;
  }
  return state->canvas + size_t(line) * state->width * 4;
}

mng_bool MNG_DECL AnimRefresh(mng_handle handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) {
  StateOf(handle)->refreshed = true;
  return MNG_TRUE;
}

// An animation that repeats without drawing anything (its frames lost in a
// damaged stream) goes round its end without a timer wait: the passes of one
// update are counted too.
mng_bool MNG_DECL AnimMend(mng_handle handle, mng_uint32, mng_uint32) {
  MngState* state = StateOf(handle);
  if (++state->mendsPassed <= uint32_t(kMaxFramesPerUpdate)) return MNG_TRUE;
  if (!state->overrun) (void)mng_display_freeze(handle);
  state->overrun = true;
  return MNG_FALSE;
}

mng_bool MNG_DECL AnimTimer(mng_handle handle, mng_uint32 delay) {
  StateOf(handle)->nextFrameTime = PageNow() + delay;
  return MNG_TRUE;
}

uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// libmng trusts the size of every PNG image inside a stream: one with a
// side of 0 makes it read through a null row. The chunks are walked first
// and such a stream is refused; what cannot be walked is left to libmng.
bool ImagesHaveSizes(const uint8_t* data, size_t size) {
  size_t at = 8;  // the signature
  while (at + 12 <= size) {
    const uint32_t length = Big32(data + at);
    if (length > size - at - 12) break;
    const uint8_t* type = data + at + 4;
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 8 &&
        !SizeAllowed(Big32(data + at + 8), Big32(data + at + 12)))
      return false;
    at += size_t(length) + 12;
  }
  return true;
}

}  // namespace

MngAnimation* MngAnimation::Create(const uint8_t* data, size_t size) {
  if (!data || size == 0 || !ImagesHaveSizes(data, size)) return nullptr;
  MngState* state = new MngState;
  AllocationLimit limit(state->allocationLimit);
  state->data.assign(data, data + size);
  state->lastTime = state->nextFrameTime = PageNow();
  state->handle = mng_initialize(state, MngAlloc, MngFree, MNG_NULL);
  bool ok = state->handle != MNG_NULL &&
            mng_setcb_openstream(state->handle, MngOpen) == MNG_NOERROR &&
            mng_setcb_closestream(state->handle, MngClose) == MNG_NOERROR &&
            mng_setcb_readdata(state->handle, AnimRead) == MNG_NOERROR &&
            mng_setcb_processheader(state->handle, AnimHeader) == MNG_NOERROR &&
            mng_setcb_getcanvasline(state->handle, AnimCanvasLine) == MNG_NOERROR &&
            mng_setcb_refresh(state->handle, AnimRefresh) == MNG_NOERROR &&
            mng_setcb_gettickcount(state->handle, MngTicks) == MNG_NOERROR &&
            mng_setcb_settimer(state->handle, AnimTimer) == MNG_NOERROR &&
            mng_setcb_processmend(state->handle, AnimMend) == MNG_NOERROR;
  if (ok) ok = mng_read(state->handle) == MNG_NOERROR;
  if (!ok) state->stopped = true;
  std::vector<uint8_t>().swap(state->data);
  if (!state->canvas || state->refused) {
    if (state->handle != MNG_NULL) mng_cleanup(&state->handle);
    std::free(state->canvas);
    delete state;
    return nullptr;
  }
  return new MngAnimation(state);
}

MngAnimation::~MngAnimation() {
  AllocationLimit limit(state_->allocationLimit);
  if (state_->handle != MNG_NULL) mng_cleanup(&state_->handle);
  std::free(state_->canvas);
  delete state_;
}

int32_t MngAnimation::Width() const { return int32_t(state_->width); }
int32_t MngAnimation::Height() const { return int32_t(state_->height); }
uint8_t* MngAnimation::Canvas() const { return state_->canvas; }
bool MngAnimation::HasHandle() const { return state_->handle != MNG_NULL; }

bool MngAnimation::Update() {
  MngState* s = state_;
  s->refreshed = false;
  if (s->stopped) return false;
  AllocationLimit limit(s->allocationLimit);
  s->linesDrawn = 0;
  s->mendsPassed = 0;
  for (int frames = 0; frames < kMaxFramesPerUpdate && !s->stopped && int32_t(PageNow() - s->nextFrameTime) >= 0;
       ++frames) {
    if (s->handle == MNG_NULL) {
      s->stopped = true;
      break;
    }
    mng_retcode result;
    if (s->firstFramePending) {
      std::memset(s->canvas, 0, size_t(s->width) * s->height * 4);
      s->firstFramePending = false;
      s->refreshed = true;
      result = mng_display(s->handle);
      // libmng shows a PNG through a timer wait of its own: a still picture
      // is drawn whole at once, so that later updates have nothing to draw.
      for (int k = 0; k < 4 && result == MNG_NEEDTIMERWAIT && mng_get_sigtype(s->handle) == mng_it_png; ++k)
        result = mng_display_resume(s->handle);
      if (result == MNG_NOERROR) s->finished = true;
    } else {
      result = mng_display_resume(s->handle);
    }
    // Shown to its end, or a stream libmng gives up on: nothing more to draw.
    if (result != MNG_NEEDTIMERWAIT || s->overrun) s->stopped = true;
  }
  return s->refreshed;
}

void MngAnimation::Restart() {
  MngState* s = state_;
  if (s->finished) return;
  const uint32_t now = PageNow();
  if (s->firstFramePending) {
    s->nextFrameTime += now - s->lastTime;
    s->lastTime = now;
    return;
  }
  AllocationLimit limit(s->allocationLimit);
  if (s->handle != MNG_NULL) (void)mng_display_reset(s->handle);
  s->firstFramePending = true;
  s->stopped = false;
  s->nextFrameTime = s->lastTime = now;
}

}  // namespace Pages
