#include "capture/jpeg.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace corvane::capture {

namespace {

// Errors leave the library by longjmp back into encode(); only plain C objects live in the
// frames it jumps over.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and traces stay quiet

// Writes straight into a growing std::vector.
struct VectorDestination {
    jpeg_destination_mgr pub;
    Bytes* out;
};

bool grow(VectorDestination* d, std::size_t size) noexcept {
    try {
        d->out->resize(size);
    } catch (...) {
        return false;
    }
    return true;
}

void dest_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

boolean dest_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    const std::size_t used = d->out->size();
    if (!grow(d, used * 2)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// Answers true on success; on failure `text` holds the library's message.
bool encode(const Image& rgb, int quality, Bytes& out, char* text) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    VectorDestination dest;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.text[0] = 0;
    if (setjmp(err.jump)) {
        std::snprintf(text, JMSG_LENGTH_MAX, "%s", err.text);
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);

    dest.out = &out;
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_empty;
    dest.pub.term_destination = dest_term;
    cinfo.dest = &dest.pub;

    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);  // YCbCr, standard Huffman tables, baseline, JFIF
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 1;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_Adobe_marker = FALSE;

    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW rows[16];
    while (cinfo.next_scanline < cinfo.image_height) {
        JDIMENSION n = 0;
        for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
            rows[n] = const_cast<JSAMPROW>(rgb.row(cinfo.next_scanline + n));
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

Bytes jpeg(const Image& rgb, int quality) {
    if (rgb.channels != 3) throw JpegError("JPEG input must be 8-bit RGB");
    if (rgb.pixels.size() < rgb.row_bytes() * rgb.height) throw JpegError("JPEG input holds too few pixels");
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    Bytes out;
    // A first guess at the size, grown by doubling when needed.
    out.resize(std::min<std::size_t>(rgb.pixels.size() / 8, std::size_t(64) << 20) + 4096);
    char text[JMSG_LENGTH_MAX];
    if (!encode(rgb, quality, out, text)) throw JpegError(text);
    return out;
}

}  // namespace corvane::capture
