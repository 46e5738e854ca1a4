// "Generate & rebuild…" pressed in the setup wizard over the demo's disc:
// the prepare job runs the stand-in generator, the rebuild job schedules the
// deferred build, the launcher ends with a relaunch (result 3), the process
// hands over to the rebuild script, and the script builds the program again
// and starts it with "--launcher".
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "../codegen_orch/fixture.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "process_watch.h"
#include "test_files.h"
#include "ui_harness.h"
#include "deadline.h"

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

class LauncherRebuild : public CodegenTest {};

TEST_F(LauncherRebuild, GenerateAndRebuildFromTheWizardEndsInARelaunchOfTheRebuiltProgram) {
    // A project tree: the generator, the demo's files, its game description
    // writing into this tree, and a tiny program standing for the game's
    // executable (it records the arguments it was started with).
    fs::create_directory_symlink(fs::path(KELVANE_SOURCE_DIR) / "kelvane", tree.path() / "kelvane");
    fs::create_directory_symlink(fs::path(KELVANE_DEMO_TOML).parent_path() / "demo", tree.path() / "demo");
    std::istringstream in(file_text(KELVANE_DEMO_TOML));
    std::string toml, line;
    while (std::getline(in, line)) toml += (line.rfind("out_dir", 0) == 0 ? "out_dir = \"generated\"" : line) + "\n";
    tree.write("game.toml", toml);
    tree.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(stub C)\nadd_executable(stub stub.c)\n");
    tree.write("stub.c",
               "#include <stdio.h>\nint main(int c, char** v) {\n  FILE* f = fopen(\"relaunched.txt\", \"w\");\n"
               "  for (int i = 1; i < c; ++i) fprintf(f, \"%s\\n\", v[i]);\n  return fclose(f) != 0;\n}\n");
    const fs::path build = tree.path() / "build-release";
    ProcessOptions cm;
    cm.argv = {"cmake", "-S", tree.str(), "-B", build.string()};
    cm.output = ProcessOptions::Output::Null;
    ASSERT_TRUE(platform_process_run(cm, nullptr).ok());
    codegen_set_exe_path_for_test((build / "stub").string());
    ASSERT_FALSE(fs::exists(build / "stub"));

    const std::string mark = new_environment_mark("RELAUNCH_TEST_RUN");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The launcher's process: the hooks as start-up installs them, the
        // wizard's button pressed, frames until the launcher ends.
        wear_environment_mark(mark);
        CodegenProject p = test_project();
        p.cmake_target = "stub";
        p.exe_basename = "stub";
        LauncherDescriptor d{};
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.media_noun = "Disc";
        d.title = "Demo";
        codegen_install_project_hooks(&d, &p);
        if (!d.generate || !d.schedule_rebuild || !d.restart_after_build) std::_Exit(10);
        auto m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d, KELVANE_DEMO_CUE);
        if (!m->setup_visible) std::_Exit(11);
        Ui ui(launcher_theme_for_system("psx"));
        ImGui::GetIO().DisplaySize = ImVec2(1280, 1600);  // the whole wizard page in view
        for (int i = 0; i < 5; ++i) ui.frame(m.get());
        if (!ui.click(m.get(), "Generate & rebuild\xE2\x80\xA6")) {
            std::fprintf(stderr, "labels:\n%s", ui.labels().c_str());
            std::_Exit(12);
        }
        if (!m->job_running && m->exit_code == 0) {
            std::fprintf(stderr, "no job: %s / %s / %s\n", m->media_path, m->media_size_text, m->job_error);
            std::_Exit(14);
        }
        const auto end = std::chrono::steady_clock::now() + kEventDeadline;
        while (m->exit_code == 0 && std::chrono::steady_clock::now() < end) {
            ui.frame(m.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (m->exit_code != 3) {
            std::fprintf(stderr, "exit %d, job: %s / %s\n", m->exit_code, m->job_text, m->job_error);
            std::_Exit(13);
        }
        std::fprintf(stderr, "job: %s\n", m->job_text);
        launcher_jobs_finish();
        // What start-up does with result 3; the successor gets away only
        // after this process has ended.
        hold_successor_setsid(tree);
        codegen_relaunch(model_result_media_path(m.get()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(tree.path() / "generated"));
    // The script waits for the launcher's process, rebuilds, then starts
    // the rebuilt program with "--launcher"; the test fails as soon as all
    // it started has ended without that.
    EXPECT_EQ(wait_for_file_text_while_marked(tree.path() / "relaunched.txt", "--launcher\n", mark), "--launcher\n")
        << "the successor ended before the rebuilt program ran";
    EXPECT_TRUE(fs::exists(build / "stub"));
    EXPECT_TRUE(fs::exists(build / "recomp_deferred_rebuild.sh"));
}
