/*
 * Asks the user before notes are made from a transcript with some identifying details left in, and
 * remembers a yes for one later start. api_confirm_notes_scrub checks the provider, the start
 * mark, the storage and the meeting, then has the question built and asked, and records an
 * approval only on consent. take_scrub_approval uses that record up and accepts it only for the
 * same choices while it is fresh. Approvals sit in one map in memory, at most one per meeting,
 * guarded by a mutex, and end with the process.
 */
#include "summary/scrub_approval.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "database/repositories/meeting.h"
#include "runtime/oneshot.h"
#include "summary/processor/text_utils.h"
#include "summary/start_guards.h"

namespace app_lib::summary::commands {

namespace {

// Everything the consent depended on; a start that differs in provider, model or flags is not
// covered by it.
struct ScrubApproval {
  std::string provider;
  std::string model_name;
  ScrubClock::time_point recorded;
  confidential::ScrubOptions flags;
};

// The mutex must be held for each access to the map. std::less<> lets a string_view be looked up
// without building a string.
struct ScrubApprovals {
  std::mutex mutex;
  std::map<std::string, ScrubApproval, std::less<>> approvals;
};

ScrubApprovals& scrub_approvals() {
  // Created on first use; the language makes this initialisation happen once even when threads
  // race to it.
  static ScrubApprovals SCRUB_APPROVALS;
  return SCRUB_APPROVALS;
}

}  // namespace

// The match is exact and case-sensitive.
bool is_notes_provider(std::string_view provider) { return provider == "builtin-ai" || provider == "nearai"; }

bool take_scrub_approval(std::string_view meeting_id, const confidential::ScrubOptions& options,
                         std::string_view provider, std::string_view model_name, ScrubClock::time_point now) {
  auto& store = scrub_approvals();
  std::lock_guard lock(store.mutex);
  auto it = store.approvals.find(meeting_id);
  if (it == store.approvals.end()) return false;
  const ScrubApproval approval = std::move(it->second);
  // Erased before the comparison, so a mismatched attempt uses the approval up too. After a yes
  // for one model, a start with another returns false, and going back to the first needs a new
  // question.
  store.approvals.erase(it);
  // The age limit is strict: an approval exactly kScrubApprovalLifetime old has expired.
  return approval.flags == options && approval.provider == provider && approval.model_name == model_name &&
         now - approval.recorded < kScrubApprovalLifetime;
}

void record_scrub_approval(std::string_view meeting_id, const confidential::ScrubOptions& options,
                           std::string_view provider, std::string_view model_name, ScrubClock::time_point now) {
  auto& store = scrub_approvals();
  std::lock_guard lock(store.mutex);
  // A newer yes replaces the meeting's earlier one, choices and time together, so two approvals
  // never add up.
  store.approvals.insert_or_assign(std::string(meeting_id),
                                   ScrubApproval{std::string(provider), std::string(model_name), now, options});
}

void clear_scrub_approval(std::string_view meeting_id) {
  auto& store = scrub_approvals();
  std::lock_guard lock(store.mutex);
  if (auto it = store.approvals.find(meeting_id); it != store.approvals.end()) store.approvals.erase(it);
}

// Any provider other than "nearai" is described as local, so the provider must have passed
// is_notes_provider first.
std::string notes_destination(std::string_view provider, std::string_view model_name) {
  if (provider == "nearai") {
    return "the private cloud model " + std::string(model_name) +
           ", which runs outside this device in a verified secure enclave";
  }
  return "the local notes model " + std::string(model_name) + " on this device";
}

std::optional<std::string> reduced_scrub_confirmation(const confidential::ScrubOptions& options,
                                                      std::string_view destination, std::string_view meeting_title) {
  // True means the category is scrubbed, so the question names those set to false, in this order.
  // With only emails and urls off, the labels read "email addresses, links".
  const std::array<std::pair<bool, std::string_view>, 5> categories = {{
      {options.names, "names and personal details"},
      {options.emails, "email addresses"},
      {options.phones, "phone numbers"},
      {options.urls, "links"},
      {options.numbers, "ID, card and account numbers"},
  }};
  std::string labels;
  for (const auto& [scrubbed, label] : categories) {
    if (scrubbed) continue;
    if (!labels.empty()) labels += ", ";
    labels += label;
  }
  // With everything scrubbed there is nothing to ask, and the caller treats the empty answer as
  // permission.
  if (labels.empty()) return std::nullopt;
  std::string question = "Notes for \"";
  question += meeting_title;
  question += "\": these will not be scrubbed from the transcript: ";
  question += labels;
  question += ". They will be sent to ";
  question += destination;
  question += " and may appear in your saved notes.";
  return question;
}

boost::asio::awaitable<bool> confirm_reduced_scrub(shell::AppHandle app, std::string window_label,
                                                  std::string question) {
  shell::MessageDialog dialog;
  dialog.kind = shell::DialogKind::warning;
  dialog.title = "Keep identifying information?";
  dialog.message = std::move(question);
  dialog.ok_label = "Generate notes";
  dialog.cancel_label = "Cancel";
  // The dialog gets a parent only if that window exists at this moment; otherwise it is shown
  // without one.
  if (!window_label.empty() && app.get_window(window_label)) dialog.parent = window_label;
  auto [tx, rx] = runtime::oneshot<bool>();
  // The callback must be copyable; a callback dropped unanswered drops the
  // sender, which the receiver reads as no.
  auto sender = std::make_shared<std::optional<runtime::OneshotSender<bool>>>(std::move(tx));
  app.show_message(dialog, [sender](bool ok) {
    // The first call takes the sender out and empties the slot, so a repeated call sends nothing.
    if (*sender) {
      auto one = std::move(**sender);
      sender->reset();
      (void)std::move(one).send(ok);
    }
  });
  auto answer = co_await rx.recv();
  co_return answer.value_or(false);
}

// An absent prompt and a blank one both succeed with an empty string, without calling the
// scrubber. Other prompts are trimmed first, and a scrubbing error is passed on.
std::expected<std::string, std::string> scrubbed_custom_prompt(const std::optional<std::string>& prompt,
                                                               const confidential::ScrubOptions& options) {
  if (!prompt) return std::string();
  const std::string_view trimmed = processor::trim_unicode(*prompt);
  if (trimmed.empty()) return std::string();
  return confidential::scrub_pii_with(trimmed, options);
}

boost::asio::awaitable<std::expected<void, std::string>> api_confirm_notes_scrub(
    std::shared_ptr<database::AppState> state, std::string meeting_id, std::string provider, std::string model_name,
    std::optional<confidential::ScrubOptions> scrub_options, ScrubAsker ask) {
  using Result = std::expected<void, std::string>;
  if (!is_notes_provider(provider)) co_return Result(std::unexpect, kProviderRefused);
  // The mark is a local of the coroutine, so it is held until the end, including while the
  // question is open.
  auto mark = StartInFlight::acquire(meeting_id);
  if (!mark) co_return Result(std::unexpect, std::move(mark.error()));
  const confidential::ScrubOptions options = scrub_options.value_or(confidential::ScrubOptions{});
  if (!state || state->db_manager.pool()->is_closed()) co_return Result(std::unexpect, kUnlockFirst);
  auto meeting = co_await state->db_manager.pool()->run([&](database::Connection& db) {
    return database::repositories::MeetingsRepository::get_meeting_metadata(db, meeting_id);
  });
  if (!meeting) co_return Result(std::unexpect, std::move(meeting.error()));
  if (!*meeting) co_return Result(std::unexpect, kSessionGone);
  const auto question =
      reduced_scrub_confirmation(options, notes_destination(provider, model_name), (*meeting)->title);
  // Succeeds without recording an approval, since no category was left unscrubbed.
  if (!question) co_return Result();
  // With no way to ask, the answer counts as no.
  const bool accepted = ask ? co_await ask(*question) : false;
  if (!accepted) co_return Result(std::unexpect, kReducedScrubDeclined);
  // Stores the same options, provider and model that the question was built from, so the consent
  // covers what the user was shown.
  record_scrub_approval(meeting_id, options, provider, model_name);
  co_return Result();
}

}  // namespace app_lib::summary::commands
