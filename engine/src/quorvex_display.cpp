#include "quorvex_display.h"

#include <SDL2/SDL.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "platform_x11.h"
#include "quorvex_video.h"
#include "stabilizer1.h"
#include "stabilizer2.h"

// Last: it brings Xlib's macros.
#include <SDL2/SDL_syswm.h>

namespace {

constexpr int kGrabWaitMs = 30;

bool display_active(playhandle_t *p) {
    return OS_AtomicGet(&p->active_task_display) != 0;
}

// Converts one picture to the handle's grab format at its own size and hands it to the overlay
// callback. False when no scaler can be made for it.
bool grab_picture(playhandle_t *p, const AVFrame *f, SwsContext **sws) {
    if (!f->data[0] || f->width <= 0 || f->height <= 0)
        return true; // an empty picture (a filter holding back): nothing to show
    AVPixelFormat out_fmt = static_cast<AVPixelFormat>(p->pict_fmt);
    *sws =
        sws_getCachedContext(*sws, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                             f->width, f->height, out_fmt, p->sws_flags, nullptr, nullptr, nullptr);
    if (!*sws)
        return false;
    uint8_t *data[4];
    int linesize[4];
    if (av_image_alloc(data, linesize, f->width, f->height, out_fmt, 1) < 0)
        return true;
    sws_scale(*sws, f->data, f->linesize, 0, f->height, data, linesize);
    quorvex_user_overlay_callback_t cb = OS_AtomicGet(&p->overlay_callback);
    if (cb)
        cb(OS_AtomicGet(&p->overlay_callback_param), 0, (unsigned)out_fmt, f->width, f->height,
           f->width * 4, data[0], nullptr);
    av_freep(&data[0]);
    display_keep_shown(p, f);
    OS_AtomicAdd(&p->display_count, 1);
    quorvex_info_add(&p->cur_info.get_strm_info.inp_disp_frames, 1);
    return true;
}

} // namespace

void *task_fack_disp(void *p_sys) {
    playhandle_t *p = static_cast<playhandle_t *>(p_sys);
    SwsContext *sws = nullptr;
    OS_AtomicSet(&p->display_count, 0);
    while (display_active(p)) {
        block_t *b = block_FifoGetTimeout(p->m_display_q, kGrabWaitMs);
        if (!b)
            continue;
        bool ok = grab_picture(p, reinterpret_cast<const AVFrame *>(b->p_buffer), &sws);
        display_picture_release(p, b);
        if (!ok)
            break;
    }
    sws_freeContext(sws);
    return nullptr;
}

namespace {

constexpr int kWindowWaitMs = 100;
constexpr size_t kStabScratchSize = 16 * 1024 * 1024; // 1080p and below without a regrowth
constexpr Uint32 kRendererFlags = SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC;
constexpr int kBlinkFrameCount = 4;

// A running blink sequence; its settings are taken from the request when it starts.
struct blink_t {
    bool active;
    bool on;          // phase: frame drawn
    unsigned start;   // sequence start, ms
    unsigned phase;   // phase start, ms
    unsigned int rgb; // red in bits 0-7
    int period_ms, cycle_ms;
};

// What the window display task owns; everything here is touched by that task only.
struct window_display_t {
    x11_conn_t *x11;
    SDL_Window *window;
    SDL_Renderer *renderer;
    SDL_Texture *texture;
    int out_w, out_h; // the texture's size
    Uint32 tex_fmt;   // the texture's SDL format; 0 before the first one
    SwsContext *sws, *sws_stab_in;
    uint8_t *scratch; // the picture in ABGR for the stabiliser
    size_t scratch_size;
    VideoStab *stab;
    cv::Mat prev_luma, cur_luma; // reduced luma of the last two pictures, for the stabiliser
    cv::Mat planes[3];           // the stabilised picture's planes, reused
    bool stab_begun;
    blink_t blink;
};

VideoStab *create_stabilizer(int mode) {
    if (mode == 0)
        return nullptr;
    return mode == 2 ? static_cast<VideoStab *>(VideoStab2::Create())
                     : static_cast<VideoStab *>(VideoStab1::Create());
}

void destroy_texture(window_display_t *d) {
    if (d->texture)
        SDL_DestroyTexture(d->texture);
    d->texture = nullptr;
    d->tex_fmt = 0;
    d->out_w = d->out_h = 0;
}

void destroy_renderer(window_display_t *d) {
    destroy_texture(d);
    if (d->renderer)
        SDL_DestroyRenderer(d->renderer);
    d->renderer = nullptr;
}

// The renderer prefers a driver by name when the build has it, then the default driver. Null
// when neither can be made.
SDL_Renderer *create_accelerated(SDL_Window *w) {
    for (int i = 0; i < SDL_GetNumRenderDrivers(); i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && strcmp(info.name, "direct3d11") == 0) {
            if (SDL_Renderer *r = SDL_CreateRenderer(w, i, kRendererFlags))
                return r;
            break;
        }
    }
    return SDL_CreateRenderer(w, -1, kRendererFlags);
}

// Whether the renderer's GL draws in software (a machine without graphics hardware: Mesa's
// llvmpipe and the like). Its context is current on this thread right after it was made.
bool gl_is_software(SDL_Renderer *r) {
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(r, &info) != 0 || strncmp(info.name, "opengl", 6) != 0 ||
        !SDL_GL_GetCurrentContext())
        return false;
    using get_string_t = const unsigned char *(*)(unsigned int);
    auto get_string = reinterpret_cast<get_string_t>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    const char *name = get_string ? reinterpret_cast<const char *>(get_string(kGlRenderer)) : "";
    if (!name)
        return false;
    return strstr(name, "llvmpipe") || strstr(name, "softpipe") || strstr(name, "swrast") ||
           strstr(name, "Software Rasterizer");
}

// What the GL behind the accelerated renderer turned out to be, asked once per process:
// -1 not known yet, 1 software, 0 hardware.
std::atomic<int> g_software_gl{-1};

// The renderer choice can be made ahead, while the stream is still being opened: finding out
// what the GL is means making a GL context, which takes a software GL 100 ms and more.
std::mutex g_probe_mu;
OS_Task_t g_probe_task; // under g_probe_mu

// Makes a hidden window of its own with SDL's GL renderer and notes what that GL is. Without
// any accelerated renderer the software one is taken.
void *task_gl_probe(void *) {
    int soft = 1;
    if (SDL_Window *w = SDL_CreateWindow("", 0, 0, 16, 16, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL)) {
        if (SDL_Renderer *r = create_accelerated(w)) {
            soft = gl_is_software(r) ? 1 : 0;
            SDL_DestroyRenderer(r);
        }
        SDL_DestroyWindow(w);
    }
    g_software_gl.store(soft);
    return nullptr;
}

// SDL's own software renderer, drawing into shared memory of the X server rather than through
// a GL: without graphics hardware a software GL costs several times the work for each picture.
SDL_Renderer *create_software(SDL_Window *w) {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
}

// The accelerated renderer when the machine draws GL in hardware (or the caller named a driver
// through SDL's hint), else the software renderer. Null when none can be made.
SDL_Renderer *create_renderer(SDL_Window *w) {
    display_probe_join();
    bool named = SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr;
    if (!named && g_software_gl.load() == -1)
        task_gl_probe(nullptr); // no probe ran ahead (a driver was named at open)
    if (named || g_software_gl.load() == 0) {
        if (SDL_Renderer *r = create_accelerated(w))
            return r;
    }
    return create_software(w);
}

// The SDL texture format that takes the decoder's planes as they are; 0 when the picture has to
// be converted. Full-range (JPEG) YUV is converted: SDL would read it as limited range.
Uint32 yuv_texture_format(int fmt) {
    switch (fmt) {
    case AV_PIX_FMT_YUV420P:
        return SDL_PIXELFORMAT_IYUV;
    case AV_PIX_FMT_NV12:
        return SDL_PIXELFORMAT_NV12;
    default:
        return 0;
    }
}

// RGBA output size: the client area cut to multiples of 16 in fit mode, the picture in full
// mode. The overlay callback receives pictures of this size.
void output_size(playhandle_t *p, int cw, int ch, const AVFrame *f, int *w, int *h) {
    if (OS_AtomicGet(&p->win_fit_mode) == e_win_mode_full) {
        *w = f->width;
        *h = f->height;
    } else {
        *w = cw & ~15;
        *h = ch & ~15;
    }
}

// SDL does not listen for size changes of a window it did not make, so its renderer would keep
// drawing at the size the window had at first. Adds the structure events to what SDL's own
// connection selects on the window; SDL then follows the window's size.
void follow_window_size(SDL_Window *w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11)
        return;
    XWindowAttributes a;
    if (XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &a))
        XSelectInput(info.info.x11.display, info.info.x11.window,
                     a.your_event_mask | StructureNotifyMask);
}

// Makes SDL's view of the caller's window, following its size, and its renderer, once.
void prepare_renderer(playhandle_t *p, window_display_t *d) {
    if (!d->window && (d->window = SDL_CreateWindowFrom(p->hWnd)))
        follow_window_size(d->window);
    if (d->window && !d->renderer)
        d->renderer = create_renderer(d->window);
}

// Makes the streaming texture again when its format or size changes.
void prepare_texture(window_display_t *d, Uint32 fmt, int w, int h) {
    if (d->texture && (fmt != d->tex_fmt || w != d->out_w || h != d->out_h))
        destroy_texture(d);
    if (!d->renderer || d->texture || w <= 0 || h <= 0)
        return;
    d->texture = SDL_CreateTexture(d->renderer, fmt, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!d->texture)
        return;
    // The renderer stretches the texture over the window: smoothly, not by repeating pixels.
    SDL_SetTextureScaleMode(d->texture, SDL_ScaleModeLinear);
    d->tex_fmt = fmt;
    d->out_w = w;
    d->out_h = h;
}

void arm_blink(playhandle_t *p, window_display_t *d) {
    if (!OS_AtomicGet(&p->blink_on) || d->blink.active)
        return;
    d->blink.rgb = OS_AtomicGet(&p->blink_rgb);
    d->blink.period_ms = OS_AtomicGet(&p->blink_period_ms);
    d->blink.cycle_ms = OS_AtomicGet(&p->blink_cycle_ms);
    d->blink.active = true;
    d->blink.on = true;
    d->blink.start = d->blink.phase = OS_GetKHClock();
    OS_AtomicSet(&p->blink_on, 0);
}

// Scales a picture straight into the locked texture. Negative on failure.
int scale_into(SwsContext **sws, int sw, int sh, AVPixelFormat sfmt, const uint8_t *const src[],
               const int src_stride[], int dw, int dh, void *pixels, int pitch) {
    *sws = sws_getCachedContext(*sws, sw, sh, sfmt, dw, dh, AV_PIX_FMT_ABGR, SWS_BICUBIC, nullptr,
                                nullptr, nullptr);
    if (!*sws)
        return -1;
    uint8_t *dst[4] = {static_cast<uint8_t *>(pixels), nullptr, nullptr, nullptr};
    int dst_stride[4] = {pitch, 0, 0, 0};
    return sws_scale(*sws, src, src_stride, 0, sh, dst, dst_stride);
}

// Runs the stabiliser on the picture and draws the stabilised picture (or the last one when
// no transform came out). Returns 0 when nothing is drawn yet, negative on a failure, else the
// rows scaled.
// Grows the scratch buffer to hold an ABGR picture of w x h. False when memory is short.
bool ensure_scratch(window_display_t *d, int w, int h) {
    size_t need = (size_t)w * (size_t)h * 4;
    if (need <= d->scratch_size)
        return true;
    uint8_t *bigger = static_cast<uint8_t *>(malloc(need));
    if (!bigger)
        return false;
    free(d->scratch);
    d->scratch = bigger;
    d->scratch_size = need;
    return true;
}

// The stabiliser measures motion on a luma reduced by a whole factor to about this width (a
// quarter of 720p, a sixth of 1080p): finding and tracking features on the full picture costs
// many times more (at 720p 640 columns took 4 ms a picture more than 320) for an error of a
// fraction of a pixel.
constexpr int kMeasureWidth = 320;
constexpr double kMaxShift = 50; // pixels of the full picture, the stabilisers' own limit

// A transform measured on luma reduced by `factor` (picture x = factor * reduced x + c), in the
// full picture's pixels, its shift limited as the stabilisers limit theirs.
cv::Matx23d scale_up(const cv::Matx23d &t, int factor) {
    cv::Matx23d full = t;
    double c = (factor - 1) / 2.0;
    for (int r = 0; r < 2; r++) {
        double shift = t(r, 2) * factor + c * (1 - t(r, 0) - t(r, 1));
        full(r, 2) = std::clamp(shift, -kMaxShift, kMaxShift);
    }
    return full;
}

// Measures the picture's motion and gives in *m the one warp that puts it on the smoothed path,
// cropped and scaled back to its size (in its own pixels). False when there is none yet.
bool stab_transform(window_display_t *d, const AVFrame *f, cv::Matx23d *m) {
    int factor = std::max(1, f->width / kMeasureWidth);
    cv::Mat luma(f->height, f->width, CV_8UC1, f->data[0], (size_t)f->linesize[0]);
    if (factor > 1)
        cv::resize(luma, d->cur_luma, cv::Size(f->width / factor, f->height / factor), 0, 0,
                   cv::INTER_AREA);
    else
        luma.copyTo(d->cur_luma);
    cv::Mat t;
    if (!d->prev_luma.empty() && d->prev_luma.size() == d->cur_luma.size()) {
        t = d->stab->stabilize(d->prev_luma, d->cur_luma);
        d->stab_begun = true;
    }
    std::swap(d->prev_luma, d->cur_luma); // the older buffer takes the next picture
    if (t.empty() || t.rows != 2 || t.cols != 3)
        return false;
    *m = videostab::warp_crop_matrix(scale_up(cv::Matx23d(t), factor),
                                     cv::Size(f->width, f->height), d->stab->border_crop());
    return true;
}

// Warps the picture, converted to ABGR, straight into the texture in one step: motion, crop and
// the scaling to the output size. Negative on failure, else the rows drawn.
int draw_stabilized(window_display_t *d, const AVFrame *f, const cv::Matx23d &m, void *pixels,
                    int pitch) {
    if (!ensure_scratch(d, f->width, f->height))
        return -1;
    uint8_t *abgr[4] = {d->scratch, nullptr, nullptr, nullptr};
    int abgr_stride[4] = {f->width * 4, 0, 0, 0};
    d->sws_stab_in = sws_getCachedContext(
        d->sws_stab_in, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
        f->height, AV_PIX_FMT_ABGR, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!d->sws_stab_in)
        return -1;
    sws_scale(d->sws_stab_in, f->data, f->linesize, 0, f->height, abgr, abgr_stride);
    cv::Mat image(f->height, f->width, CV_8UC4, d->scratch);
    cv::Mat out(d->out_h, d->out_w, CV_8UC4, pixels, (size_t)pitch);
    double sx = (double)d->out_w / f->width, sy = (double)d->out_h / f->height;
    cv::Matx33d to_out(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1);
    cv::Matx23d w = videostab::affine_part(to_out * videostab::homogeneous(m));
    try {
        cv::warpAffine(image, out, w, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    } catch (const std::exception &) {
        return -1;
    }
    return d->out_h;
}

// Warps the three planes of a 4:2:0 picture into d->planes. A chroma sample sits at luma
// x = 2 * cx + 0.5, which gives the chroma planes their own shift. False on failure.
bool warp_planes(window_display_t *d, const AVFrame *f, const cv::Matx23d &m) {
    int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    cv::Mat y(f->height, f->width, CV_8UC1, f->data[0], (size_t)f->linesize[0]);
    cv::Mat u(ch, cw, CV_8UC1, f->data[1], (size_t)f->linesize[1]);
    cv::Mat v(ch, cw, CV_8UC1, f->data[2], (size_t)f->linesize[2]);
    cv::Matx23d mc = m;
    for (int r = 0; r < 2; r++)
        mc(r, 2) = (0.5 * (m(r, 0) + m(r, 1)) + m(r, 2) - 0.5) / 2;
    try {
        // Black in video range: luma 16, chroma 128.
        cv::warpAffine(y, d->planes[0], m, y.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(16));
        cv::warpAffine(u, d->planes[1], mc, u.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(128));
        cv::warpAffine(v, d->planes[2], mc, v.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(128));
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// Nested one-pixel rectangles along the edge of the client area.
void draw_vid_rect(int cw, int ch, SDL_Renderer *renderer, int count) {
    for (int i = 0; i < count; i++) {
        SDL_Rect r = {i, i, cw - 2 - 2 * i, ch - 2 - 2 * i};
        SDL_RenderDrawRect(renderer, &r);
    }
}

// Copies the texture over the window, draws the blink frame in its on phases, presents.
void present(window_display_t *d, int cw, int ch) {
    SDL_RenderCopy(d->renderer, d->texture, nullptr, nullptr);
    blink_t *b = &d->blink;
    if (b->active) {
        unsigned now = OS_GetKHClock();
        if (now - b->phase < (unsigned)b->cycle_ms) {
            if (b->on) {
                SDL_SetRenderDrawColor(d->renderer, b->rgb & 0xFF, (b->rgb >> 8) & 0xFF,
                                       (b->rgb >> 16) & 0xFF, 255);
                draw_vid_rect(cw, ch, d->renderer, kBlinkFrameCount);
            }
        } else {
            b->on = !b->on;
            b->phase = now;
        }
        if (now - b->start > (unsigned)b->period_ms)
            b->active = false;
    }
    SDL_RenderPresent(d->renderer);
}

// The stabiliser's warp for this picture, when a stabiliser runs: *warp is false without one
// or before its first motion. False when the picture is not to be shown: the stabiliser's first
// picture only starts it.
bool stabilise(window_display_t *d, const AVFrame *f, cv::Matx23d *m, bool *warp) {
    *warp = d->stab && stab_transform(d, f, m);
    return !d->stab || d->stab_begun;
}

// Counts a picture drawn into the texture and presents it unless drawing is switched off.
void show_texture(playhandle_t *p, window_display_t *d, int cw, int ch) {
    OS_AtomicAdd(&p->display_count, 1);
    if (!(p->flags & QUORVEX_FLAG_NO_WINDOW_COPY))
        present(d, cw, ch);
}

// Draws the picture through an RGBA texture of the output size, converting (or stabilising)
// into it, presents, and hands the texture's pixels to the overlay callback. This is the path
// while a callback or a stabiliser needs the RGBA picture.
bool show_rgba(playhandle_t *p, window_display_t *d, const AVFrame *f, int cw, int ch,
               quorvex_user_overlay_callback_t cb) {
    cv::Matx23d m;
    bool warp = false;
    if (!stabilise(d, f, &m, &warp))
        return false;
    int w, h;
    output_size(p, cw, ch, f, &w, &h);
    prepare_texture(d, SDL_PIXELFORMAT_RGBA8888, w, h);
    if (!d->texture)
        return false;
    void *pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(d->texture, nullptr, &pixels, &pitch) != 0) {
        SDL_UnlockTexture(d->texture);
        return false;
    }
    int r = warp ? draw_stabilized(d, f, m, pixels, pitch) : -1;
    if (r < 0) // no stabiliser, no motion yet, or it failed: the plain picture, not black
        r = scale_into(&d->sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->data,
                       f->linesize, d->out_w, d->out_h, pixels, pitch);
    SDL_UnlockTexture(d->texture);
    if (r <= 0)
        return false;
    show_texture(p, d, cw, ch);
    if (cb)
        cb(OS_AtomicGet(&p->overlay_callback_param), 0, AV_PIX_FMT_ABGR, d->out_w, d->out_h, pitch,
           pixels, nullptr);
    return true;
}

// Uploads the planes: the stabilised ones when there is a warp, else the decoder's as they are.
int upload_planes(window_display_t *d, const AVFrame *f, Uint32 fmt, const cv::Matx23d *warp) {
    if (warp && warp_planes(d, f, *warp))
        return SDL_UpdateYUVTexture(
            d->texture, nullptr, d->planes[0].data, (int)d->planes[0].step[0], d->planes[1].data,
            (int)d->planes[1].step[0], d->planes[2].data, (int)d->planes[2].step[0]);
    if (fmt == SDL_PIXELFORMAT_NV12)
        return SDL_UpdateNVTexture(d->texture, nullptr, f->data[0], f->linesize[0], f->data[1],
                                   f->linesize[1]);
    return SDL_UpdateYUVTexture(d->texture, nullptr, f->data[0], f->linesize[0], f->data[1],
                                f->linesize[1], f->data[2], f->linesize[2]);
}

// Draws the picture through a YUV texture of its own size; the renderer converts and stretches
// it over the window. No conversion on the CPU; a stabiliser warps the planes themselves.
bool show_yuv(playhandle_t *p, window_display_t *d, const AVFrame *f, int cw, int ch, Uint32 fmt) {
    cv::Matx23d m;
    bool warp = false;
    if (!stabilise(d, f, &m, &warp))
        return false;
    prepare_texture(d, fmt, f->width, f->height);
    if (!d->texture || upload_planes(d, f, fmt, warp ? &m : nullptr) != 0)
        return false;
    show_texture(p, d, cw, ch);
    return true;
}

// Shows one picture: the YUV path when nothing needs the RGBA picture, else the RGBA path.
bool show_picture(playhandle_t *p, window_display_t *d, const AVFrame *f) {
    int cw = 0, ch = 0;
    if (x11_client_size(d->x11, p->hWnd, &cw, &ch) != 0)
        return false;
    prepare_renderer(p, d);
    arm_blink(p, d);
    if (!d->renderer || !f->data[0] || f->width <= 0 || f->height <= 0)
        return false;
    quorvex_user_overlay_callback_t cb = OS_AtomicGet(&p->overlay_callback);
    Uint32 yuv = yuv_texture_format(f->format);
    // Stabilised planes are warped for 4:2:0 only; other layouts take the RGBA path then.
    if (yuv && !cb && (!d->stab || yuv == SDL_PIXELFORMAT_IYUV))
        return show_yuv(p, d, f, cw, ch, yuv);
    return show_rgba(p, d, f, cw, ch, cb);
}

// Window events are not used, but SDL learns the window's new size from them, and a queue
// nobody empties would only grow.
void drain_window_events() {
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void window_display_free(window_display_t *d) {
    sws_freeContext(d->sws);
    sws_freeContext(d->sws_stab_in);
    destroy_renderer(d);
    // The caller's window survives: SDL only lets go of a window it did not create.
    if (d->window)
        SDL_DestroyWindow(d->window);
    delete d->stab;
    free(d->scratch);
    x11_disconnect(d->x11);
}

} // namespace

void *task_display(void *p_sys) {
    playhandle_t *p = static_cast<playhandle_t *>(p_sys);
    OS_AtomicSet(&p->display_count, 0);
    window_display_t *d = new window_display_t();
    d->x11 = x11_connect();
    d->stab = create_stabilizer(OS_AtomicGet(&p->stub_algo_mode));
    ensure_scratch(d, 1, (int)(kStabScratchSize / 4));
    // The renderer (a GL context, slow to make) is ready before the first picture comes.
    prepare_renderer(p, d);
    while (display_active(p)) {
        block_t *b = block_FifoGetTimeout(p->m_display_q, kWindowWaitMs);
        drain_window_events();
        if (!b)
            continue;
        AVFrame *f = reinterpret_cast<AVFrame *>(b->p_buffer);
        bool shown = show_picture(p, d, f);
        if (shown)
            display_keep_shown(p, f);
        display_picture_release(p, b);
        if (shown)
            quorvex_info_add(&p->cur_info.get_strm_info.inp_disp_frames, 1);
    }
    window_display_free(d);
    delete d;
    return nullptr;
}

SDL_Window *display_window_from(HWND hwnd) {
    SDL_Window *w = SDL_CreateWindowFrom(hwnd);
    if (w)
        follow_window_size(w);
    return w;
}

SDL_Renderer *display_renderer(SDL_Window *w) {
    return create_renderer(w);
}

void display_keep_shown(playhandle_t *p, const AVFrame *f) {
    AVFrame *kept = av_frame_alloc();
    if (kept && av_frame_ref(kept, f) < 0)
        av_frame_free(&kept); // out of memory: the snapshot shows an older picture, or none
    if (!kept)
        return;
    OS_WaitSemaphore(p->shot_lock);
    std::swap(kept, p->last_shown);
    OS_SetSemaphore(p->shot_lock);
    av_frame_free(&kept); // the previous picture, released outside the lock
}

int display_snapshot(playhandle_t *p, int *w, int *h, unsigned char *rgba, int size) {
    OS_WaitSemaphore(p->shot_lock);
    const AVFrame *f = p->last_shown;
    int result = 0;
    if (f) {
        *w = f->width;
        *h = f->height;
        int64_t need = (int64_t)f->width * f->height * 4;
        if (!rgba || size < need) {
            result = -2;
        } else {
            SwsContext *sws =
                sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                               f->height, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
            uint8_t *dst[4] = {rgba, nullptr, nullptr, nullptr};
            int dst_stride[4] = {f->width * 4, 0, 0, 0};
            result = sws && sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride) > 0
                         ? (int)need
                         : -3;
            sws_freeContext(sws);
        }
    }
    OS_SetSemaphore(p->shot_lock);
    return result;
}

void display_drain_events() {
    drain_window_events();
}

void display_probe_start() {
    if (SDL_GetHint(SDL_HINT_RENDER_DRIVER))
        return; // the caller chose the renderer: nothing to find out
    std::lock_guard<std::mutex> lock(g_probe_mu);
    if (g_software_gl.load() == -1 && !g_probe_task)
        g_probe_task = OS_TaskCreate(4096, "glprobe", task_gl_probe, 0, nullptr);
}

void display_probe_join() {
    std::lock_guard<std::mutex> lock(g_probe_mu);
    if (g_probe_task)
        OS_TaskDelete(g_probe_task);
    g_probe_task = nullptr;
}
