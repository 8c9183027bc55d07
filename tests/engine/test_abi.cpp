// The engine library as any third-party program meets it: loaded with dlopen, reached through
// quorvex_get_handle and the table, and the flat exports.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quorvexapi.h"

namespace {

// Record layouts are part of the boundary: natural alignment, fields in the published order.
static_assert(sizeof(quorvex_handle_t) == 8);
// These asserts pin each record's field offsets and size, so a change to any field's type or order
// fails the build instead of letting a program built against the header read the wrong bytes.
static_assert(offsetof(quorvex_setup_t, hwnd) == 8 && sizeof(quorvex_setup_t) == 32);
static_assert(offsetof(playback_setup_t, is_cyclic) == 200 &&
              offsetof(playback_setup_t, loop_playback) == 240 && sizeof(playback_setup_t) == 244);
static_assert(offsetof(streaming_setup_t, rtsp_url) == 16 &&
              offsetof(streaming_setup_t, rtmp_sdp) == 56 &&
              offsetof(streaming_setup_t, deinterlace_flag) == 104 &&
              sizeof(streaming_setup_t) == 112);
static_assert(offsetof(encryption_setup_t, len) == 260 && sizeof(encryption_setup_t) == 264);
static_assert(offsetof(record_setup_t, file_name) == 200 &&
              offsetof(record_setup_t, is_trick_mode) == 220 && sizeof(record_setup_t) == 224);
static_assert(offsetof(data_setup_t, file_name) == 16 && sizeof(data_setup_t) == 24);
static_assert(offsetof(ai_enc_stills_info_t, stills_path) == 8);
static_assert(sizeof(playback_event_t) == 20);
static_assert(offsetof(player_sdx_status, full_file_name) == 36 &&
              sizeof(player_sdx_status) == 236);
static_assert(offsetof(get_stream_info, src_ip_addr) == 64 && sizeof(get_stream_info) == 68);
static_assert(offsetof(quorvex_info_t, get_strm_info) == 16 &&
              offsetof(quorvex_info_t, player_info) == 84 &&
              offsetof(quorvex_info_t, record_info) == 320 &&
              offsetof(quorvex_info_t, pb_stream_info) == 336 && sizeof(quorvex_info_t) == 344);
// The table is exactly 40 pointer-sized slots, which lets the completeness test walk it as a plain
// array of pointers.
static_assert(sizeof(quorvex_t) == 40 * sizeof(void *));
// Quorvex_get_dll_ver is slot 16 and the jitter-flag setter is slot 39, the last one, since 39
// slots plus one pointer fill the 40-slot size.
static_assert(offsetof(quorvex_t, Quorvex_get_dll_ver) == 16 * sizeof(void *));
static_assert(offsetof(quorvex_t, Quorvex_set_jitterFlag_to_quorvex_ai_enc) == 39 * sizeof(void *));

// One loaded library and one table are shared by every test in the suite, so handles a test opens
// must be closed by that test.
class EngineAbi : public ::testing::Test {
  protected:
    // This runs once before the first test; an ASSERT failure here only returns from this
    // function, leaving get_handle_ and q_ null for the tests that follow.
    static void SetUpTestSuite() {
        // The variable is set before dlopen so it is already in place when any library code runs;
        // the final 1 replaces a value already in the environment.
        setenv("ALSOFT_DRIVERS", "null", 1); // sound plays into OpenAL's null device
        // RTLD_NODELETE keeps the library and its dependencies mapped after dlclose, so the leak
        // checker can still see what their globals hold (and name the frames if it finds a leak).
        lib_ = dlopen(QUORVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(lib_, nullptr) << dlerror();
        // Casting the void pointer from dlsym to a function pointer is what POSIX allows for
        // exported functions.
        get_handle_ = reinterpret_cast<quorvex_get_handle_t>(dlsym(lib_, "quorvex_get_handle"));
        ASSERT_NE(get_handle_, nullptr);
        // The tests call through this table pointer; a second call to the entry point must return
        // the same pointer.
        q_ = get_handle_();
    }
    // With RTLD_NODELETE this dlclose leaves the library mapped.
    static void TearDownTestSuite() {
        if (lib_)
            dlclose(lib_);
    }
    // This looks up a flat export by name; EXPECT rather than ASSERT lets it return a value, so a
    // missing name records a failure and hands the caller a null pointer.
    template <typename F> static F sym(const char *name) {
        void *p = dlsym(lib_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    // The table's open takes the setup by value, unlike the flat export, which takes a pointer;
    // the setup is zero-initialised, hwnd included.
    static quorvex_handle_t open_headless() {
        quorvex_setup_t setup = {};
        quorvex_handle_t h = 0;
        EXPECT_EQ(q_->Quorvex_open(setup, &h), 0);
        EXPECT_NE(h, 0u);
        return h;
    }

    // These have static storage, so they stay null until SetUpTestSuite fills them.
    static void *lib_;
    static quorvex_get_handle_t get_handle_;
    static quorvex_t *q_;
};
void *EngineAbi::lib_;
quorvex_get_handle_t EngineAbi::get_handle_;
quorvex_t *EngineAbi::q_;

TEST_F(EngineAbi, EntryPointReturnsOneCompleteTable) {
    ASSERT_NE(q_, nullptr);
    EXPECT_EQ(get_handle_(), q_);
    // Reading the table as 40 pointers relies on the size assert above.
    void *const *slots = reinterpret_cast<void *const *>(q_);
    for (int i = 0; i < 40; i++)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST_F(EngineAbi, ConstantEntries) {
    int version = 0;
    q_->Quorvex_get_dll_ver(&version);
    // The table entry and the flat export must report the same constant.
    EXPECT_EQ(version, 260368);
    version = 0;
    sym<void (*)(int *)>("quorvex_get_dll_ver_cs")(&version);
    EXPECT_EQ(version, 260368);
    EXPECT_EQ(q_->Quorvex_get_action(), 0);
    EXPECT_EQ(sym<int (*)()>("quorvex_get_action_cs")(), 0);
    // Error count 0 reads zero both before and after a reset.
    EXPECT_EQ(q_->Quorvex_get_rtp_err(0), 0);
    q_->Quorvex_reset_rtp_err(0);
    EXPECT_EQ(q_->Quorvex_get_rtp_err(0), 0);
    // A null argument must simply return.
    q_->Quorvex_register_vm(nullptr);
}

TEST_F(EngineAbi, NullHandleEntriesDoNothing) {
    // For the same null handle, the table's start returns -1 while the flat export returns 0, so
    // the two entry points report this refusal differently.
    EXPECT_EQ(q_->Quorvex_start(0, 4), -1);
    EXPECT_EQ(sym<int (*)(quorvex_handle_t, int)>("quorvex_start_cs")(0, 4), 0);
    // Mask 255 covers every bit; with handle 0 nothing is stopped.
    q_->Quorvex_stop(0, 255);
    q_->Quorvex_register_user_overlay(0, nullptr, nullptr);
    q_->Quorvex_register_stream_callback(0, nullptr, nullptr);
    q_->Quorvex_register_data_callback(0, nullptr, nullptr);
    q_->Quorvex_setup_port(0, 5000);
    EXPECT_EQ(q_->Quorvex_switch_dispatch(0, 1), -1);
    q_->Quorvex_set_stabilizer(0, stabilizer_params_t{1});
    // The preset 7 shows whether the refused get wrote into stab.
    stabilizer_params_t stab = {7};
    EXPECT_EQ(q_->Quorvex_get_stabilizer(0, &stab), -1);
    EXPECT_EQ(stab.state, 7);
    EXPECT_EQ(q_->Quorvex_get_stabilizer_alg_cnt(0), -1);

    quorvex_info_t info;
    // Filling with 0x5A makes any byte get_info writes visible; the loop requires it to write none
    // for handle 0, stopping at the first changed byte.
    memset(&info, 0x5A, sizeof(info));
    q_->Quorvex_get_info(0, &info, 1);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&info);
    for (size_t i = 0; i < sizeof(info); i++)
        ASSERT_EQ(bytes[i], 0x5A) << "byte " << i;

    // The rest need an open handle; given none they refuse instead of failing later.
    EXPECT_EQ(q_->Quorvex_set_hw_acc(0, 1), -1);
    // Unlike the other refusals, read_data reports 0 for a null handle.
    EXPECT_EQ(q_->Quorvex_read_data(0, nullptr, nullptr), 0);
    EXPECT_EQ(q_->Quorvex_get_tag_by_i(0, 0), -1);
    // Closing handle 0 must return without effect.
    q_->Quorvex_close(0);
}

// Handles are independent: closing them in any order closes exactly the one named, whichever
// was opened last.
TEST_F(EngineAbi, HandlesCloseInAnyOrder) {
    // The flat open takes a pointer to the setup and reports success as 0.
    auto open_cs = sym<int (*)(quorvex_setup_t *, quorvex_handle_t *)>("quorvex_open_cs");
    auto close_cs = sym<void (*)(quorvex_handle_t)>("quorvex_close_cs");
    // The three orders close first-opened first, last-opened first, and the middle one first.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
    for (const std::vector<int> &order : orders) {
        // Each round opens three fresh handles.
        quorvex_handle_t h[3] = {};
        for (quorvex_handle_t &one : h) {
            quorvex_setup_t setup = {};
            ASSERT_EQ(open_cs(&setup, &one), 0);
            ASSERT_NE(one, 0u);
        }
        for (size_t k = 0; k < order.size(); k++) {
            // After each close, every handle later in the order must still answer get_info.
            close_cs(h[order[k]]);
            // The handles still open keep working.
            for (size_t j = k + 1; j < order.size(); j++) {
                quorvex_info_t info = {};
                q_->Quorvex_get_info(h[order[j]], &info, 0);
                // An open handle that is doing nothing reports OTHER_APP.
                EXPECT_EQ(info.active_app, OTHER_APP);
            }
        }
    }
}

TEST_F(EngineAbi, ReadFrameWritesNothing) {
    // The sentinel values -7, -8 and 0xAB reveal any write; with a null handle the call returns 0
    // and leaves all of them as they were.
    int w = -7, h = -8;
    unsigned char buffer[16];
    memset(buffer, 0xAB, sizeof(buffer));
    auto read_frame =
        sym<int (*)(quorvex_handle_t, int *, int *, unsigned char *)>("quorvex_read_frame_cs");
    EXPECT_EQ(read_frame(0, &w, &h, buffer), 0);
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -8);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[15], 0xAB);
}

// A one-second 16-bit mono WAV of silence.
std::string write_wav() {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qv_abi.wav";
    // With rate 8000, samples is 800, so the data chunk is 1600 bytes and the file 1644.
    const int rate = 8000, samples = rate / 10;
    // The buffer starts zeroed, and zero samples in 16-bit PCM are silence, so only the 44-byte
    // header needs writing.
    std::vector<unsigned char> data(44 + samples * 2, 0);
    auto put32 = [&](int off, unsigned v) { memcpy(&data[off], &v, 4); };
    auto put16 = [&](int off, unsigned short v) { memcpy(&data[off], &v, 2); };
    memcpy(&data[0], "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes: 36 + 1600 = 1636.
    put32(4, 36 + samples * 2);
    memcpy(&data[8], "WAVEfmt ", 8);
    // The fmt chunk is 16 bytes, format 1 is PCM, and there is 1 channel.
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    // Byte rate is rate times 2 bytes per mono sample, 16000; block align is 2 and bits per sample
    // 16.
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    memcpy(&data[36], "data", 4);
    put32(40, samples * 2);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return path;
}

TEST_F(EngineAbi, PlaySound) {
    // The path is a writable array because play_sound takes a non-const char pointer; wav.data()
    // below supplies one for the same reason.
    char missing[] = "/nonexistent/sound.wav";
    // A file that cannot be opened gives -1.
    EXPECT_EQ(q_->Quorvex_play_sound(missing, 10), -1);
    std::string wav = write_wav();
    EXPECT_EQ(q_->Quorvex_play_sound(wav.data(), 50), 0);
    // The file is removed once play_sound has returned.
    remove(wav.c_str());
}

TEST_F(EngineAbi, OpenHandleControls) {
    quorvex_handle_t h = open_headless();
    // An open handle reports 2 stabilizer algorithms, where handle 0 gave -1.
    EXPECT_EQ(q_->Quorvex_get_stabilizer_alg_cnt(h), 2);
    q_->Quorvex_set_stabilizer(h, stabilizer_params_t{1});
    stabilizer_params_t stab = {};
    // get_stabilizer reads back the state just set and returns 0.
    EXPECT_EQ(q_->Quorvex_get_stabilizer(h, &stab), 0);
    EXPECT_EQ(stab.state, 1);

    // An audio index equal to the number of streams is refused.
    int count = q_->Quorvex_get_audio_ch_count(h);
    // Valid indexes run from 0 to count - 1, so count itself is refused and the active channel
    // stays 0.
    q_->Quorvex_set_active_audio_ch(h, count);
    EXPECT_EQ(q_->Quorvex_get_active_audio_ch(h), 0);

    // Protocols that cannot start (the private one, unknown ones): the start fails and nothing
    // reads as running.
    streaming_setup_t s = {};
    // Protocol_SRT + 1 lies one past Protocol_SRT, and -1 is negative.
    for (int protocol : {(int)Protocol_PRIVATE, (int)Protocol_SRT + 1, -1}) {
        s.protocol = protocol;
        // The parameters are stored and accepted whatever the protocol; the refusal comes only at
        // start.
        EXPECT_EQ(q_->Quorvex_set_streaming_param(h, s), 0);
        EXPECT_EQ(q_->Quorvex_start(h, 4), -1) << protocol;
        // Mask 12 sets bit 4 together with bit 8, and it must fail too.
        EXPECT_EQ(q_->Quorvex_start(h, 12), -1) << protocol;
        quorvex_info_t info = {};
        q_->Quorvex_get_info(h, &info, 0);
        EXPECT_EQ(info.action_bit & 4, 0) << protocol;
        // After stop with bit 4, no action bit remains set.
        q_->Quorvex_stop(h, 4);
        q_->Quorvex_get_info(h, &info, 0);
        EXPECT_EQ(info.action_bit, 0);
    }
    q_->Quorvex_close(h);
}

} // namespace
