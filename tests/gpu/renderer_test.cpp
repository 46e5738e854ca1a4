// Backend selection and the forwarding functions.
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Taken during static initialisation, before any test code runs.
const RendererBackend* const g_backend_at_start = render_current_backend();

// Comparing with the pointer captured during static initialisation keeps the result independent of
// the order in which tests run, since the others change the current backend.
TEST(RendererSelect, SoftwareIsCurrentBeforeAnySelection) {
    EXPECT_EQ(g_backend_at_start, &sw_backend_record);
    EXPECT_STREQ(sw_backend_record.name, "software");
}

struct SelectCase {
    int kind;
    const char* expected_output;
};

TEST(RendererSelect, FallbacksAndMessages) {
    // Withdraws any OpenGL record first, so kind 1 has nothing to select and takes the fallback
    // path.
    render_provide_opengl_backend(nullptr);
    const SelectCase cases[] = {
        {2, "kelvane: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n"},
        {1, "kelvane: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"},
        {7, ""},
        {-1, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        render_select_backend(c.kind);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_output) << "kind " << c.kind;
        EXPECT_EQ(render_current_backend(), &sw_backend_record) << "kind " << c.kind;
        // The reported kind is that of the backend in use, not the one asked for: requesting 2
        // still reads back 0. Unknown kinds such as 7 and -1 end the same way but print nothing.
        EXPECT_EQ(render_backend_kind(), 0) << "kind " << c.kind;
    }
}

// A backend that leaves every optional slot empty and records what reaches it.
int g_fake_scale_calls;
int g_fake_last_scale;
void fake_set_scale(int s) {
    ++g_fake_scale_calls;
    g_fake_last_scale = s;
}
// Differs from the 2 that the test sets, so reading back 3 proves the value came through this slot
// and not from a remembered setting.
int fake_get_scale() { return 3; }

RendererBackend make_fake() {
    // Starting from the software record keeps every slot not overridden below callable.
    RendererBackend b = sw_backend_record;
    b.name = "fake";
    b.set_internal_scale = fake_set_scale;
    b.get_internal_scale = fake_get_scale;
    b.set_subpixel_vertices = nullptr;
    b.set_vertex_w = nullptr;
    b.set_wide_geometry = nullptr;
    b.select_wide_target = nullptr;
    b.clear_wide_target = nullptr;
    b.fill_wide_rows = nullptr;
    b.fill_wide_margins = nullptr;
    b.read_wide_rows_rgb = nullptr;
    b.read_wide_buffer_rgb = nullptr;
    return b;
}

TEST(RendererSelect, ProvidedOpenGlRecordIsUsedAndNullSlotsAreTolerated) {
    // Static because the renderer keeps the address it is given, as the pointer comparison below
    // shows.
    static const RendererBackend fake = make_fake();
    render_provide_opengl_backend(&fake);
    testing::internal::CaptureStdout();
    render_select_backend(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: renderer = opengl (fake)\n");
    EXPECT_EQ(render_current_backend(), &fake);
    EXPECT_EQ(render_backend_kind(), 1);

    // Cleared after selection, so only the explicit call below is counted.
    g_fake_scale_calls = 0;
    render_set_internal_scale(2);
    EXPECT_EQ(g_fake_scale_calls, 1);
    EXPECT_EQ(g_fake_last_scale, 2);
    EXPECT_EQ(render_get_internal_scale(), 3);

    EXPECT_EQ(render_has_wide_rows(), 0);
    uint32_t out[4] = {};
    int w = -1, h = -1;
    EXPECT_EQ(render_read_wide_rows_rgb(out, 16, 0, 0, 1), 0);
    EXPECT_EQ(render_read_wide_buffer_rgb(out, 4, &w, &h, 0), 0);
    // These forwards return nothing to check; the test passes if none of them calls through its
    // null slot.
    render_set_subpixel_vertices(1, 0, 0, 0, 0, 0, 0);
    render_set_vertex_w(1, 1, 1, 1);
    render_set_wide_geometry(426, 53);
    render_select_wide_target(0);
    render_clear_wide_target();
    render_fill_wide_rows(0, 0, 1, 0);
    render_fill_wide_margins(0, 0, 1, 0, 3);

    // Withdraws the fake and returns to software, so later tests do not inherit it. The wide-row
    // answer then changes from 0 to 1, following the current backend.
    render_provide_opengl_backend(nullptr);
    render_select_backend(0);
    EXPECT_EQ(render_current_backend(), &sw_backend_record);
    EXPECT_EQ(render_has_wide_rows(), 1);
}

}  // namespace
