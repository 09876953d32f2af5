// The notes model that completing the first run stores is any text the page
// sent; whoever uses it finds it in the built-in catalogue, so a name shaped
// like a path reaches no file.
#include <gtest/gtest.h>

#include <fstream>

#include "database/repositories/setting.h"
#include "onboarding/status.h"
#include "shell/store.h"
#include "summary/summary_engine/model_manager.h"
#include "support/temp_dir.h"
#include "vault/support.h"

namespace app_lib::onboarding {
namespace {

namespace fs = std::filesystem;
using vault_test::block_on;

TEST(OnboardingModelTest, APathShapedModelNameIsStoredButReachesNoFile) {
  fennelstow_test::TempDir dir;
  auto notebook = vault_test::open_notebook(dir.path() / "notebook.sqlite");
  auto registry = std::make_shared<shell::StoreRegistry>();
  Env env;
  env.open_store = [registry, path = dir.path() / "onboarding-status.json"] { return registry->open(path); };
  const std::string name = "../../outside.gguf";
  ASSERT_TRUE(block_on(complete_onboarding(env, notebook, name)));
  EXPECT_EQ(load_onboarding_status(env).model_status.selected_summary_model, name);

  const fs::path models = dir.path() / "data" / "models" / "summary";
  fs::create_directories(models);
  std::ofstream(dir.path() / "outside.gguf") << "keep";
  auto manager = summary::summary_engine::model_manager::ModelManager::new_with_models_dir(models);
  EXPECT_FALSE(manager->get_model_info(name));
  auto deleted = manager->delete_now(name);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Unknown model: " + name);
  EXPECT_TRUE(fs::exists(dir.path() / "outside.gguf"));
}

}  // namespace
}  // namespace app_lib::onboarding
