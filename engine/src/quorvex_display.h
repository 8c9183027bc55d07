// Display tasks: the window display (SDL rendering into the caller's window) and the frame-grab
// display used without a window, which hands RGBA pictures to the overlay callback only.
#pragma once

#include "quorvex.h"

// Window display task entry; runs until the video decoder clears active_task_display.
void *task_display(void *p_sys);
// Frame-grab display task entry; the same lifetime.
void *task_fack_disp(void *p_sys);

// Finds out, in a task of its own, which renderer the window displays of this process will use,
// once; a window display that starts meanwhile waits for the answer.
void display_probe_start();
// Waits for that task if it runs. Called by every close, so that it never outlives the handles.
void display_probe_join();

struct SDL_Window;
struct SDL_Renderer;
// SDL's view of a caller's window, following the window's size; null when it cannot be made.
SDL_Window *display_window_from(HWND hwnd);
// The renderer that window displays of this process use; null when none can be made.
SDL_Renderer *display_renderer(SDL_Window *w);
// Empties SDL's event queue (SDL learns a window's new size from its events).
void display_drain_events();

// Keeps f as the handle's last shown picture for snapshots: a new reference to it (a copy when
// its planes are not reference-counted); the previous one is let go. Called by the display tasks
// after a picture was shown.
void display_keep_shown(playhandle_t *p, const AVFrame *f);
// The last shown picture converted to RGBA (bytes R, G, B, A; rows of width x 4 bytes) at its
// decoded size into rgba. Returns the bytes written; 0 when nothing has been shown yet; -2 when
// size is below width x height x 4 (*w and *h are set, so the caller can ask again with room
// enough); -3 when no converter can be made for the picture.
int display_snapshot(playhandle_t *p, int *w, int *h, unsigned char *rgba, int size);
