// llama-helper's model file: opened once and checked through that
// descriptor, then handed to libllama (which opens files only by name) as
// the descriptor's entry under /proc/self/fd. A damaged file renamed over
// the path after the check is not what libllama reads.
#include <gtest/gtest.h>
#include <llama.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "generate.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};

TEST(SidecarModelFile, LibllamaReadsTheCheckedFileWhateverIsRenamedOverIt) {
  llama_helper::prepare_backends();
  fennelstow_test::TempDir dir{"sidecar-model"};
  const fs::path model = dir / "model.gguf";
  const std::string command = std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " + model.string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto checked = llama_helper::open_checked_gguf(model.string());
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->name.starts_with("/proc/self/fd/")) << checked->name;

  // A GGUF header whose counts run past the file: ggml's reader must not see it.
  const fs::path damaged = dir / "damaged.gguf";
  std::ofstream(damaged, std::ios::binary) << std::string("GGUF\x03\0\0\0", 8) << std::string(64, '\xff');
  fs::rename(damaged, model);
  EXPECT_FALSE(llama_helper::open_checked_gguf(model.string()));

  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelFree> loaded(llama_model_load_from_file(checked->name.c_str(), params));
  ASSERT_TRUE(loaded);
  EXPECT_GT(llama_model_n_params(loaded.get()), 0u);

  // Neither a missing file nor a folder passes.
  EXPECT_FALSE(llama_helper::open_checked_gguf((dir / "absent").string()));
  EXPECT_FALSE(llama_helper::open_checked_gguf(dir.path().string()));
}

}  // namespace
