// The picture decoders over libjpeg and libmng, from memory. This unit sees
// only the libraries' headers and plain types: the win32 build compiles it
// without the Windows macros, so that the headers describe Debian's ELF
// libraries as they were built (calling conventions, boolean and INT32).
#include "PictureCodecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One decode of the first frame into a canvas of the header's size.
struct MngDecode {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* canvas = nullptr;  // width x height x 4, made at the header
  bool refused = false;       // the header's size is not allowed
};

mng_ptr MNG_DECL MngAlloc(mng_size_t length) { return std::calloc(1, length); }
void MNG_DECL MngFree(mng_ptr block, mng_size_t) { std::free(block); }
mng_bool MNG_DECL MngOpen(mng_handle) { return MNG_TRUE; }
mng_bool MNG_DECL MngClose(mng_handle) { return MNG_TRUE; }

mng_bool MNG_DECL MngRead(mng_handle handle, mng_ptr buffer, mng_uint32 length, mng_uint32p read) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  const size_t left = decode->size - decode->position;
  const size_t count = length < left ? length : left;
  std::memcpy(buffer, decode->data + decode->position, count);
  decode->position += count;
  *read = mng_uint32(count);
  return MNG_TRUE;
}

mng_bool MNG_DECL MngHeader(mng_handle handle, mng_uint32 width, mng_uint32 height) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  if (decode->canvas || !SizeAllowed(width, height)) {
    decode->refused = true;
    return MNG_FALSE;
  }
  decode->canvas = static_cast<uint8_t*>(std::calloc(size_t(width) * height, 4));
  if (!decode->canvas) {
    decode->refused = true;
    return MNG_FALSE;
  }
  decode->width = width;
  decode->height = height;
  return mng_set_canvasstyle(handle, MNG_CANVAS_ABGR8_PM) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}

mng_ptr MNG_DECL MngCanvasLine(mng_handle handle, mng_uint32 line) {
  MngDecode* decode = static_cast<MngDecode*>(mng_get_userdata(handle));
  if (!decode->canvas || line >= decode->height) return nullptr;
  return decode->canvas + size_t(line) * decode->width * 4;
}

mng_bool MNG_DECL MngRefresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) { return MNG_TRUE; }
mng_uint32 MNG_DECL MngTicks(mng_handle) { return PageNow(); }
mng_bool MNG_DECL MngTimer(mng_handle, mng_uint32) { return MNG_TRUE; }

}  // namespace


uint8_t* DecodeMngFirstFrame(const uint8_t* data, size_t size, int32_t* width, int32_t* height) {
  if (!data || size == 0) return nullptr;
  MngDecode decode;
  decode.data = data;
  decode.size = size;
  mng_handle handle = mng_initialize(&decode, MngAlloc, MngFree, MNG_NULL);
  if (!handle) return nullptr;
  const bool callbacks =
      mng_setcb_openstream(handle, MngOpen) == MNG_NOERROR && mng_setcb_closestream(handle, MngClose) == MNG_NOERROR &&
      mng_setcb_readdata(handle, MngRead) == MNG_NOERROR &&
      mng_setcb_processheader(handle, MngHeader) == MNG_NOERROR &&
      mng_setcb_getcanvasline(handle, MngCanvasLine) == MNG_NOERROR &&
      mng_setcb_refresh(handle, MngRefresh) == MNG_NOERROR &&
      mng_setcb_gettickcount(handle, MngTicks) == MNG_NOERROR && mng_setcb_settimer(handle, MngTimer) == MNG_NOERROR;
  // The first frame only: an animation's later frames come with the
  // animation support.
  if (callbacks && mng_read(handle) == MNG_NOERROR && decode.canvas) (void)mng_display(handle);
  mng_cleanup(&handle);
  if (!decode.canvas || decode.refused) {
    std::free(decode.canvas);
    return nullptr;
  }
  *width = int32_t(decode.width);
  *height = int32_t(decode.height);
  return decode.canvas;
}

}  // namespace Pages
