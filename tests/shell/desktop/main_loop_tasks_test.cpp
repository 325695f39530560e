// What other threads hand the windows (the player's events, a second launch's focus, a
// scan's progress) runs on the main loop's thread and nowhere else: before the loop has
// started it waits for it, and once the loop has ended it is never run. Run on the thread
// that sent it, it would call into the toolkit and the web views beside the main thread.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "shell/desktop/gtk_window_system.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

TEST(MainLoopTasks, ATaskFromAnotherThreadRunsOnTheLoopOnceItRunsAndNeverAfterItEnded) {
    if (!test::own_x_display()) GTEST_SKIP() << "no X server for GTK";
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    main.width = 320;
    main.height = 240;
    main.visible = false;
    context.windows.push_back(main);
    auto windows = desktop::make_gtk_window_system(context);
    ASSERT_TRUE(windows);
    test::TestApp app;
    const auto main_thread = std::this_thread::get_id();

    // Sent while set-up still runs on the main thread, before the loop: as the player's
    // first events are, from the thread that set-up has just started.
    auto ran_on = std::make_shared<std::optional<std::thread::id>>();
    // Should the task never run, the loop is ended all the same and the check below fails.
    struct FailSafe {
        shell::WindowSystem* windows;
        bool fired = false;
    } fail_safe{windows.get()};
    const guint fail_safe_id = g_timeout_add(
        static_cast<guint>(test::kProgramPatience.count()),
        [](gpointer p) -> gboolean {
            auto* f = static_cast<FailSafe*>(p);
            f->fired = true;
            f->windows->request_exit(1);
            return G_SOURCE_REMOVE;
        },
        &fail_safe);
    const int code = windows->run(app, [&] {
        std::thread([&windows, ran_on] {
            windows->post([ran_on] {
                *ran_on = std::this_thread::get_id();
                // Closing the main window ends the loop, and the window goes with this test.
                GList* all = gtk_window_list_toplevels();
                for (GList* l = all; l; l = l->next)
                    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data)); child && WEBKIT_IS_WEB_VIEW(child))
                        gtk_widget_destroy(GTK_WIDGET(l->data));
                g_list_free(all);
            });
        }).join();
    });
    if (!fail_safe.fired) g_source_remove(fail_safe_id);
    ASSERT_TRUE(ran_on->has_value()) << "the task never ran";
    EXPECT_EQ(**ran_on, main_thread) << "the task ran on the thread that sent it";
    EXPECT_EQ(code, 0);

    // The loop has ended; the program is on its way out while its threads still send.
    auto late = std::make_shared<std::atomic<bool>>(false);
    std::thread([&windows, late] { windows->post([late] { late->store(true); }); }).join();
    EXPECT_FALSE(late->load()) << "a task sent after the loop ended ran on the thread that sent it";
}
