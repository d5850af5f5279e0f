/*
 * Tests MailboxModel: revision numbering, insertion order, copies, folder listings, threading
 * along reply chains, bounded search and the changes_since log. Helpers build messages keyed by
 * their header text and map listings back to Message-ID strings, so expectations read as names.
 * The randomized tests drive hundreds of mixed mutations. Some compare the model's cached threads
 * with those of a fresh model built by upserting the same records in the same order. One compares
 * changes_since with a snapshot taken at the last look.
 */
#include "state/mailbox_model.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace vemo::mail {
namespace {

// Every message gets the same sender and, unless given one, the subject "Subject", which is why
// the search for "subject" in CopiesAreIndependent matches every message.
MailMessage message(std::string_view message_id, std::int64_t date, FolderRole folder = FolderRole::Inbox,
                    std::optional<std::string> in_reply_to = std::nullopt, std::string subject = "Subject") {
  MailMessage m;
  m.message_id = std::string(message_id);
  m.id = message_id_from_header(message_id);
  m.date = date;
  m.folder = folder;
  m.in_reply_to = std::move(in_reply_to);
  m.subject = std::move(subject);
  m.sender = {"sender@example.org", std::nullopt};
  return m;
}

MessageId id_of(std::string_view message_id) { return message_id_from_header(message_id); }

// Dereferences message_id, so every listed message must carry one.
std::vector<std::string> ids_of(const std::vector<const MailMessage*>& list) {
  std::vector<std::string> out;
  for (const auto* m : list) out.push_back(*m->message_id);
  return out;
}

// Looks each id up in the model; an id the model lacks would dereference null.
std::vector<std::string> ids_of(const std::vector<MessageId>& list, const MailboxModel& model) {
  std::vector<std::string> out;
  for (const auto& id : list) out.push_back(*model.find(id)->message_id);
  return out;
}

TEST(MailboxModel, RevisionsAreUniqueAcrossModelsAndBumpOnlyOnChange) {
  MailboxModel a;
  MailboxModel b;
  // Two fresh models never share a revision, so a revision from one can't be mistaken for the
  // other's.
  EXPECT_NE(a.revision(), b.revision());
  const auto start = a.revision();
  a.upsert(message("m1", 10));
  const auto after_insert = a.revision();
  EXPECT_GT(after_insert, start);
  // a's revision after its insert is above b's, even though b was never touched.
  EXPECT_GT(after_insert, b.revision());

  const MessageId unknown = id_of("nope");
  // Each call names an id the model doesn't hold, so none may count as a change; toggle_star
  // reports false for it.
  a.set_read(unknown, true);
  a.set_folder(unknown, FolderRole::Junk);
  EXPECT_FALSE(a.toggle_star(unknown));
  a.remove(unknown);
  a.delete_message(unknown);
  // Writing the value a record already has is not a change either.
  a.set_read(id_of("m1"), false);  // unchanged value
  a.set_folder(id_of("m1"), FolderRole::Inbox);
  EXPECT_EQ(a.revision(), after_insert);

  a.set_read(id_of("m1"), true);
  EXPECT_GT(a.revision(), after_insert);
}

TEST(MailboxModel, UpsertKeepsFirstInsertionOrderAndReplacesRecords) {
  MailboxModel model;
  model.upsert(message("m1", 10));
  model.upsert(message("m2", 20));
  auto replacement = message("m1", 30);
  replacement.subject = "Replaced";
  model.upsert(replacement);
  // Replacing m1 swaps its content but keeps its first slot ahead of m2.
  EXPECT_EQ(model.order(), (std::vector<MessageId>{id_of("m1"), id_of("m2")}));
  EXPECT_EQ(model.size(), 2u);
  EXPECT_EQ(model.find(id_of("m1"))->subject, "Replaced");
}

TEST(MailboxModel, CopiesAreIndependent) {
  MailboxModel original;
  original.upsert(message("m1", 10));
  original.upsert(message("m2", 20));
  MailboxModel copy = original;
  // A copy starts at the same revision; afterwards each side changes on its own.
  EXPECT_EQ(copy.revision(), original.revision());
  original.remove(id_of("m2"));
  original.upsert(message("m3", 30));
  // The listing is newest first: m2 (20) comes before m1 (10).
  EXPECT_EQ(ids_of(copy.list_folder(FolderRole::Inbox)), (std::vector<std::string>{"m2", "m1"}));
  copy = original;
  EXPECT_EQ(ids_of(copy.list_folder(FolderRole::Inbox)), (std::vector<std::string>{"m3", "m1"}));
  MailboxModel moved = std::move(copy);
  // The search for "subject" hits the helper's default subject on both messages, newest first,
  // showing that the moved-to model kept its data.
  EXPECT_EQ(ids_of(moved.search("subject", std::nullopt, 10, 10)), (std::vector<std::string>{"m3", "m1"}));
}

TEST(MailboxModel, StarDeleteAndRemove) {
  MailboxModel model;
  model.upsert(message("m1", 10));
  // toggle_star returns the new starred state.
  EXPECT_TRUE(model.toggle_star(id_of("m1")));
  EXPECT_FALSE(model.toggle_star(id_of("m1")));

  model.delete_message(id_of("m1"));  // to Trash first
  EXPECT_EQ(model.find(id_of("m1"))->folder, FolderRole::Trash);
  model.delete_message(id_of("m1"));  // then gone
  EXPECT_EQ(model.find(id_of("m1")), nullptr);
  EXPECT_TRUE(model.order().empty());

  model.upsert(message("a", 1));
  model.upsert(message("b", 2));
  model.upsert(message("c", 3));
  const auto before = model.revision();
  // zz is unknown and ignored; a and c go in one call.
  model.remove_all({id_of("a"), id_of("c"), id_of("zz")});
  EXPECT_EQ(model.order(), std::vector<MessageId>{id_of("b")});
  EXPECT_GT(model.revision(), before);
}

TEST(MailboxModel, ListingsFilterByRoleAndSortNewestFirstStably) {
  MailboxModel model;
  model.upsert(message("old", 10));
  model.upsert(message("tie-first", 50));
  model.upsert(message("new", 90));
  model.upsert(message("tie-second", 50));
  model.upsert(message("archived", 70, FolderRole::Archive));
  auto trashed = message("trashed", 80, FolderRole::Trash);
  trashed.starred = true;
  model.upsert(trashed);
  model.toggle_star(id_of("archived"));

  // tie-first and tie-second share date 50 and keep their insertion order.
  EXPECT_EQ(ids_of(model.list_folder(FolderRole::Inbox)),
            (std::vector<std::string>{"new", "tie-first", "tie-second", "old"}));
  EXPECT_EQ(ids_of(model.list_folder(FolderRole::Archive)), std::vector<std::string>{"archived"});
  // Starred lists starred messages across folders, yet trashed, though starred, stays out.
  EXPECT_EQ(ids_of(model.list_folder(FolderRole::Starred)), std::vector<std::string>{"archived"});
  EXPECT_EQ(ids_of(model.list_folder(FolderRole::Trash)), std::vector<std::string>{"trashed"});
  EXPECT_TRUE(model.list_folder(FolderRole::Junk).empty());
}

TEST(MailboxModel, MessagesOfOneMinuteSortBySecondThenUid) {
  struct Arrival {
    const char* id;
    std::int8_t second;
    std::uint32_t uid;
  };
  // Inserted oldest first, as a fetch of one busy minute delivers them.
  const std::vector<Arrival> arrivals = {
      {"s05-uid7", 5, 7}, {"s05-uid9", 5, 9}, {"s40-uid3", 40, 3}, {"s59-uid1", 59, 1}, {"s05-uid8", 5, 8}};
  MailboxModel model;
  for (const Arrival& a : arrivals) {
    // All five share date 1000. Within that date the order is second descending, then uid
    // descending: s59, s40, then the three at second 5 by uid 9, 8, 7.
    MailMessage m = message(a.id, 1000, FolderRole::Inbox, std::nullopt, std::string("Subject ") + a.id);
    m.second = a.second;
    m.uid = a.uid;
    model.upsert(m);
  }
  // Date 1001 puts this message before every message of date 1000.
  model.upsert(message("next-minute", 1001));
  const std::vector<std::string> newest_first = {"next-minute", "s59-uid1", "s40-uid3", "s05-uid9", "s05-uid8",
                                                 "s05-uid7"};
  EXPECT_EQ(ids_of(model.list_folder(FolderRole::Inbox)), newest_first);
  std::vector<std::string> by_thread;
  // Each message is its own thread, so a thread's last id is that message; thread order must match
  // the listing order.
  for (const MailThread& t : model.threads(FolderRole::Inbox)) by_thread.push_back(*model.find(t.ids.back())->message_id);
  EXPECT_EQ(by_thread, newest_first);
}

TEST(MailboxModel, ThreadsFollowReplyChains) {
  MailboxModel model;
  // c arrives before its parent and grandparent, yet all three end up in one thread once b and a
  // exist.
  model.upsert(message("c", 30, FolderRole::Inbox, "b", "Re: Re: Plan"));
  model.upsert(message("a", 10, FolderRole::Inbox, std::nullopt, "Plan"));
  model.upsert(message("b", 20, FolderRole::Inbox, "a", "RE: plan"));
  model.upsert(message("lone", 25, FolderRole::Inbox, std::nullopt, "  Fwd: Other  "));
  model.upsert(message("x", 40, FolderRole::Archive, "a"));  // another folder

  const auto& threads = model.threads(FolderRole::Inbox);
  ASSERT_EQ(threads.size(), 2u);
  // The thread is keyed by the root's Message-ID text and titled by the root's subject with the
  // reply prefixes removed.
  EXPECT_EQ(threads[0].key, "a");
  EXPECT_EQ(threads[0].subject, "Plan");
  EXPECT_EQ(ids_of(threads[0].ids, model), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(threads[1].key, "lone");
  // The surrounding spaces and the "Fwd:" prefix are stripped from the title.
  EXPECT_EQ(threads[1].subject, "Other");

  // Without the root, the replies group under the dangling link.
  model.set_folder(id_of("a"), FolderRole::Archive);
  const auto& without_root = model.threads(FolderRole::Inbox);
  ASSERT_EQ(without_root.size(), 2u);
  EXPECT_EQ(without_root[0].key, "a");
  EXPECT_EQ(ids_of(without_root[0].ids, model), (std::vector<std::string>{"b", "c"}));
  // The title now comes from b, the earliest message left; "RE:" is stripped despite its case, and
  // "plan" keeps b's lower case.
  EXPECT_EQ(without_root[0].subject, "plan");
}

TEST(MailboxModel, ReplacingAMessageReplacesItsThreadLinks) {
  MailboxModel model;
  model.upsert(message("a", 10));
  model.upsert(message("b", 20));
  EXPECT_EQ(model.threads(FolderRole::Inbox).size(), 2u);
  model.upsert(message("b", 20, FolderRole::Inbox, "<a>"));  // not the same text as "a"
  EXPECT_EQ(model.threads(FolderRole::Inbox).size(), 2u);
  // b now forms its own thread keyed by its dangling link "<a>", listed first because b (20) is
  // newer than a (10).
  EXPECT_EQ(model.threads(FolderRole::Inbox)[0].key, "<a>");
  model.upsert(message("b", 20, FolderRole::Inbox, "a"));
  // With the exact text "a", b joins a's thread again.
  ASSERT_EQ(model.threads(FolderRole::Inbox).size(), 1u);
  EXPECT_EQ(model.threads(FolderRole::Inbox)[0].key, "a");
}

TEST(MailboxModel, ThreadsOrderTiesByIdBytesAndThreadsByLatestDate) {
  MailboxModel model;
  model.upsert(message("root", 10));
  model.upsert(message("r1", 50, FolderRole::Inbox, "root"));
  model.upsert(message("r2", 50, FolderRole::Inbox, "root"));
  model.upsert(message("newer", 60));
  model.upsert(message("older", 5));
  auto no_id = message("unused", 55);
  no_id.message_id.reset();
  model.upsert(no_id);

  const auto& threads = model.threads(FolderRole::Inbox);
  ASSERT_EQ(threads.size(), 4u);
  // Threads sort by latest date: newer (60), the id-less message (55), root's thread whose latest
  // is 50, then older (5).
  EXPECT_EQ(threads[0].key, "newer");
  EXPECT_EQ(threads[1].key, message_id_text(no_id.id));  // no Message-ID: keyed by the id text
  EXPECT_EQ(threads[2].key, "root");
  EXPECT_EQ(threads[3].key, "older");
  // r1 and r2 share date 50, so their order inside the thread follows the byte comparison of their
  // ids; the expectation computes that order instead of fixing it.
  const bool r1_first = id_of("r1").bytes < id_of("r2").bytes;
  EXPECT_EQ(ids_of(threads[2].ids, model),
            (std::vector<std::string>{"root", r1_first ? "r1" : "r2", r1_first ? "r2" : "r1"}));
}

TEST(MailboxModel, ReplyCyclesTerminate) {
  MailboxModel model;
  model.upsert(message("a", 10, FolderRole::Inbox, "b"));
  model.upsert(message("b", 20, FolderRole::Inbox, "a"));
  model.upsert(message("self", 30, FolderRole::Inbox, "self"));
  model.upsert(message("into", 40, FolderRole::Inbox, "a"));  // leads into the cycle at a
  // a and b reply to each other and self replies to itself, so a walk toward a root that ignored
  // revisits would never end.
  const auto& threads = model.threads(FolderRole::Inbox);
  std::set<std::string> keys;
  std::size_t messages = 0;
  for (const auto& t : threads) {
    keys.insert(t.key);
    messages += t.ids.size();
  }
  // Each message's walk stops where it first revisits a message: a cycle member is keyed by itself,
  // a message leading into the cycle by the member where it entered.
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "self"}));
  // Each of the four messages lands in exactly one thread.
  EXPECT_EQ(messages, 4u);
  for (const auto& t : threads) {
    if (t.key == "a") {
      EXPECT_EQ(ids_of(t.ids, model), (std::vector<std::string>{"a", "into"}));
    }
  }
}

TEST(MailboxModel, LongReplyChainsStayOneThread) {
  MailboxModel model;
  model.upsert(message("m0", 0));
  // Builds a 5000-deep chain in which each message replies to the previous one.
  for (int i = 1; i < 5000; ++i) {
    model.upsert(message("m" + std::to_string(i), i, FolderRole::Inbox, "m" + std::to_string(i - 1)));
  }
  const auto& threads = model.threads(FolderRole::Inbox);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].key, "m0");
  EXPECT_EQ(threads[0].ids.size(), 5000u);
}

TEST(MailboxModel, ThreadCacheFollowsTheRevision) {
  MailboxModel model;
  model.upsert(message("a", 10));
  const auto* first = &model.threads(FolderRole::Inbox);
  EXPECT_EQ(first->size(), 1u);
  // The same address shows that, with no change in between, threads returns the cached vector.
  EXPECT_EQ(&model.threads(FolderRole::Inbox), first);
  model.upsert(message("b", 20));
  EXPECT_EQ(model.threads(FolderRole::Inbox).size(), 2u);
  // Moving b takes it out of Inbox's threads and into Junk's.
  model.set_folder(id_of("b"), FolderRole::Junk);
  EXPECT_EQ(model.threads(FolderRole::Inbox).size(), 1u);
  EXPECT_EQ(model.threads(FolderRole::Junk).size(), 1u);
}

// Read, star and label changes keep the cached threads where they can't change them; whatever the
// changes, the threads are those of a model built afresh from the same messages.
TEST(MailboxModel, ThreadsAreRebuiltOnlyWhenTheirListingCanChange) {
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  MailboxModel model;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "m" + std::to_string(i);
    // About half the messages reply to a random earlier one, so chains of varied depth form across
    // three folders.
    model.upsert(message(name, i, static_cast<FolderRole>(pick(3)),
                         i > 0 && pick(2) == 0 ? std::optional<std::string>("m" + std::to_string(pick(i))) : std::nullopt));
  }
  // structure_revision follows changes that can alter thread listings; read and label changes must
  // leave it unchanged.
  const auto structure = model.structure_revision();
  model.set_read(id_of("m3"), true);
  // Only the fourth LocalState field is set, a label list.
  model.apply_local_state(id_of("m4"), LocalState{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"x"}});
  EXPECT_EQ(model.structure_revision(), structure);
  // Starring moves star_revision but not structure_revision.
  const auto star = model.star_revision();
  model.toggle_star(id_of("m5"));
  EXPECT_EQ(model.structure_revision(), structure);
  EXPECT_GT(model.star_revision(), star);

  for (int step = 0; step < 400; ++step) {
    const MessageId id = id_of("m" + std::to_string(pick(30)));
    switch (pick(6)) {
      case 0: model.set_read(id, pick(2) == 0); break;
      case 1: model.toggle_star(id); break;
      case 2: model.set_folder(id, static_cast<FolderRole>(pick(3))); break;
      case 3: model.apply_local_state(id, LocalState{std::nullopt, pick(2) == 0, std::nullopt, std::nullopt}); break;
      case 4:
        if (const MailMessage* m = model.find(id)) {
          MailMessage copy = *m;
          // Re-upserting with a new date can reorder the threads.
          copy.date = static_cast<std::int64_t>(pick(40));
          model.upsert(copy);
        }
        break;
      default: model.apply_local_state(id, LocalState{std::nullopt, std::nullopt, static_cast<FolderRole>(pick(3)), std::nullopt}); break;
    }
    MailboxModel fresh;
    // fresh has no cache history, so upserting the current records in order gives the reference
    // threads.
    for (const auto& mid : model.order()) fresh.upsert(*model.find(mid));
    for (FolderRole role : {FolderRole::Inbox, FolderRole::Starred, FolderRole::Sent}) {
      ASSERT_EQ(model.threads(role), fresh.threads(role)) << step;
    }
  }
}

// Moves and removals take messages out of the cached threads in place; whatever they took (a
// root, a link in the middle of a chain, a member of a reply cycle, one of two messages sharing a
// Message-ID, the latest of a conversation tied with another), the threads are those of a model
// built afresh from the same messages.
TEST(MailboxModel, ThreadsKeptInPlaceMatchAFreshBuild) {
  std::mt19937 rng(23);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  MailboxModel model;
  const auto add = [&](int i) {
    const std::string name = "m" + std::to_string(i);
    // Dates 0 to 11 give many ties, and replies point at any of m0 to m39, including messages not
    // yet added or already removed.
    MailMessage m = message(name, static_cast<std::int64_t>(pick(12)), static_cast<FolderRole>(pick(3)),
                            pick(3) != 0 && i > 0 ? std::optional<std::string>("m" + std::to_string(pick(40)))
                                                  : std::nullopt,
                            "Subject " + std::to_string(pick(4)));
    if (pick(10) == 0) m.message_id = "m" + std::to_string(pick(40));  // a shared Message-ID
    m.starred = pick(3) == 0;
    model.upsert(m);
  };
  for (int i = 0; i < 40; ++i) add(i);
  for (int step = 0; step < 1500; ++step) {
    // Every listing is asked for, so each change meets current caches.
    for (std::size_t r = 0; r < 7; ++r) (void)model.threads(static_cast<FolderRole>(r));
    const int n = static_cast<int>(pick(40));
    // With an empty model the id m0 is unknown and the step changes nothing.
    const MessageId id = model.order().empty() ? id_of("m0") : model.order()[pick(model.order().size())];
    switch (pick(6)) {
      case 0: model.set_folder(id, static_cast<FolderRole>(pick(7))); break;
      case 1: model.delete_message(id); break;
      case 2: model.remove(id); break;
      // id and the front may be the same message, which makes a duplicate in the batch.
      case 3: model.set_folder_all({id, model.order().front()}, static_cast<FolderRole>(pick(7))); break;
      case 4: model.apply_local_state(id, LocalState{std::nullopt, pick(2) == 0, static_cast<FolderRole>(pick(7)),
                                                     std::nullopt}); break;
      // Re-adding an existing name replaces the record with new links, folder and date.
      default: add(n); break;
    }
    MailboxModel fresh;
    for (const auto& mid : model.order()) fresh.upsert(*model.find(mid));
    for (std::size_t r = 0; r < 7; ++r) {
      const auto role = static_cast<FolderRole>(r);
      // Prints the step and role so a failing case can be found again.
      ASSERT_EQ(model.threads(role), fresh.threads(role)) << "step " << step << " role " << r;
    }
  }
}

// Batches (a whole conversation archived or purged at once, a few messages of several
// conversations, a message listed twice) take their messages out of the cached threads together;
// messages of one minute differ by their seconds and UIDs. The threads are always those of a model
// built afresh from the same messages.
TEST(MailboxModel, ThreadsKeptThroughBatchesMatchAFreshBuild) {
  std::mt19937 rng(31);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  MailboxModel model;
  const auto add = [&](int i) {
    MailMessage m = message("m" + std::to_string(i), static_cast<std::int64_t>(pick(6)), static_cast<FolderRole>(pick(3)),
                            pick(3) != 0 && i > 0 ? std::optional<std::string>("m" + std::to_string(pick(60)))
                                                  : std::nullopt,
                            "Subject " + std::to_string(pick(4)));
    // Seconds 0 to 2 and UIDs 0 to 3 within dates 0 to 5 make ties that only second and uid can
    // settle.
    m.second = static_cast<std::int8_t>(pick(3));
    m.uid = static_cast<std::uint32_t>(pick(4));
    if (pick(12) == 0) m.message_id = "m" + std::to_string(pick(60));  // a shared Message-ID
    m.starred = pick(3) == 0;
    model.upsert(m);
  };
  for (int i = 0; i < 60; ++i) add(i);
  for (int step = 0; step < 1500; ++step) {
    for (std::size_t r = 0; r < 7; ++r) (void)model.threads(static_cast<FolderRole>(r));
    const auto from = static_cast<FolderRole>(pick(3));
    // A reference into the model's cache; the batch copies ids out of it before any change is
    // made.
    const auto& threads = model.threads(from);
    std::vector<MessageId> batch;
    switch (pick(4)) {
      case 0:  // whole conversations, in their order or reversed
      case 1:
        // Collects one or two whole threads; the loop runs 1+pick(2) times and stops early on an
        // empty listing.
        for (std::size_t n = 1 + pick(2); n-- > 0 && !threads.empty();) {
          const auto& ids = threads[pick(threads.size())].ids;
          batch.insert(batch.end(), ids.begin(), ids.end());
        }
        if (pick(2) == 0) std::reverse(batch.begin(), batch.end());
        break;
      case 2:  // a few messages anywhere, one of them twice
        for (std::size_t n = 1 + pick(5); n-- > 0;) batch.push_back(model.order()[pick(model.order().size())]);
        // Repeats the first id so the batch names one message twice.
        batch.push_back(batch.front());
        break;
      default: add(static_cast<int>(pick(60))); break;
    }
    if (!batch.empty()) {
      if (pick(4) == 0) {
        // Large removals can shrink the mailbox; the refill keeps at least 40 messages, with names
        // from m60 up.
        model.remove_all(batch);
        while (model.size() < 40) add(static_cast<int>(60 + pick(1000)));
      } else {
        // Moves the batch to any of the seven roles, including the one it came from.
        model.set_folder_all(batch, static_cast<FolderRole>(pick(7)));
      }
    }
    MailboxModel fresh;
    for (const auto& mid : model.order()) fresh.upsert(*model.find(mid));
    for (std::size_t r = 0; r < 7; ++r) {
      const auto role = static_cast<FolderRole>(r);
      ASSERT_EQ(model.threads(role), fresh.threads(role)) << "step " << step << " role " << r;
    }
  }
}

TEST(MailboxModel, SearchMatchesSubjectSenderAndPlainBodyOnly) {
  MailboxModel model;
  auto by_subject = message("subject", 10);
  by_subject.subject = "Rocket launch window";
  auto by_name = message("name", 20);
  by_name.sender = {"x@example.org", "Launch Team"};
  auto by_address = message("address", 30);
  by_address.sender = {"launch@example.org", "Control"};
  auto by_body = message("body", 40);
  by_body.text_body = "we LAUNCH at dawn";
  auto html_only = message("html", 50);
  html_only.html_body = "<p>launch</p>";
  auto trashed = message("trashed", 60, FolderRole::Trash);
  trashed.subject = "launch";
  for (const auto& m : {by_subject, by_name, by_address, by_body, html_only, trashed}) model.upsert(m);

  // The query is trimmed and case-insensitive. Matches come from the subject, sender name, sender
  // address and text body, newest first. html_body isn't searched, and the Trash message stays out
  // of an unfiltered search.
  EXPECT_EQ(ids_of(model.search("  LAUNCH ", std::nullopt, 4096, 200)),
            (std::vector<std::string>{"body", "address", "name", "subject"}));
  // Naming Trash searches that folder.
  EXPECT_EQ(ids_of(model.search("launch", FolderRole::Trash, 4096, 200)), std::vector<std::string>{"trashed"});
  // A blank query, a zero examine limit or a zero match limit each yields nothing.
  EXPECT_TRUE(model.search("   ", std::nullopt, 4096, 200).empty());
  EXPECT_TRUE(model.search("launch", std::nullopt, 0, 200).empty());
  EXPECT_TRUE(model.search("launch", std::nullopt, 4096, 0).empty());
}

TEST(MailboxModel, SearchWalksNewestDateFirstWhateverTheArrivalOrder) {
  // Arrival order is not date order: a cached start or older mail loaded later inserts old
  // messages after new ones. The bounds must cut off the oldest.
  MailboxModel model;
  // Arrival order differs from date order, and p3 is the only row that doesn't match.
  const std::pair<std::string_view, std::int64_t> rows[] = {
      {"p0", 50}, {"p1", 10}, {"p2", 40}, {"p3", 30}, {"p4", 20}, {"p5", 40}};
  for (const auto& [id, date] : rows) {
    auto m = message(id, date);
    m.subject = std::string(id) == "p3" ? "other" : "match";
    model.upsert(m);
  }
  struct Case {
    std::size_t examine_limit;
    std::size_t match_limit;
    std::vector<std::string> expected;
  };
  // Walk: p0 (50), p5 (40, arrived after p2), p2 (40), p3 (30, no match), p4 (20), p1 (10).
  const Case cases[] = {
      {3, 200, {"p0", "p5", "p2"}},
      {4, 200, {"p0", "p5", "p2"}},
      {5, 200, {"p0", "p5", "p2", "p4"}},
      {4096, 2, {"p0", "p5"}},
      {4096, 200, {"p0", "p5", "p2", "p4", "p1"}},
  };
  // Limit 3 examines p0, p5 and p2; limit 4 also examines p3, which doesn't match; limit 5 reaches
  // p4; match limit 2 stops after p0 and p5.
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(model.search("match", std::nullopt, c.examine_limit, c.match_limit)), c.expected)
        << c.examine_limit << " / " << c.match_limit;
  }

  // Many old messages arriving after the newest: the newest match is still found.
  MailboxModel loaded;
  auto newest = message("newest", 100000);
  newest.text_body = "see the Arbocks report";
  loaded.upsert(newest);
  // 5001 messages exceed the 4096 examine limit; "newest" is found because the walk begins at the
  // latest date, not at the last arrival.
  for (int i = 0; i < 5000; ++i) loaded.upsert(message("old" + std::to_string(i), i));
  EXPECT_EQ(ids_of(loaded.search("arbocks", std::nullopt, 4096, 200)), std::vector<std::string>{"newest"});
}

std::set<MessageId> as_set(const std::vector<MessageId>& ids) { return {ids.begin(), ids.end()}; }

TEST(MailboxModel, ChangesSinceListEachChangedMessageOnce) {
  MailboxModel model;
  // The revision of the empty model, later used to ask for everything since the start.
  const auto empty = model.revision();
  for (auto id : {"a", "b", "c"}) model.upsert(message(id, 1));
  const auto filled = model.revision();
  model.set_read(id_of("a"), true);
  model.toggle_star(id_of("a"));
  model.remove(id_of("b"));
  model.upsert(message("d", 2));
  model.remove(id_of("d"));
  model.set_read(id_of("zzz"), true);  // unknown: no change

  auto changes = model.changes_since(filled);
  ASSERT_TRUE(changes);
  // a's read and star changes list it once; b was removed; d was inserted and removed within the
  // window, so it appears only as removed.
  EXPECT_EQ(changes->changed, std::vector<MessageId>{id_of("a")});
  EXPECT_EQ(changes->removed, (std::vector<MessageId>{id_of("b"), id_of("d")}));
  EXPECT_TRUE(changes->inserted.empty());
  changes = model.changes_since(empty);
  ASSERT_TRUE(changes);
  // From the start, c and a are both new and are listed in the order of their last change: a's
  // star came after c's insert.
  EXPECT_EQ(changes->changed, (std::vector<MessageId>{id_of("c"), id_of("a")}));
  EXPECT_EQ(changes->inserted, (std::vector<MessageId>{id_of("c"), id_of("a")}));
  model.remove(id_of("a"));
  const auto without_a = model.revision();
  model.upsert(message("a", 1));  // back, at the end of the order
  model.upsert(message("c", 5));  // replaced in place
  changes = model.changes_since(without_a);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->inserted, std::vector<MessageId>{id_of("a")});
  // a reappears as inserted; a and c are listed as changed in the order they were upserted.
  EXPECT_EQ(changes->changed, (std::vector<MessageId>{id_of("a"), id_of("c")}));
  changes = model.changes_since(model.revision());
  ASSERT_TRUE(changes);
  // Asking at the current revision gives empty lists, not a failure.
  EXPECT_TRUE(changes->changed.empty() && changes->removed.empty());

  // A revision this model never had can't be answered: another model's, or one a copy went past.
  MailboxModel other;
  // Another model's revision is unknown here, so changes_since returns nothing.
  EXPECT_FALSE(model.changes_since(other.revision()));
  MailboxModel copy = model;
  const auto copied_at = model.revision();
  model.set_read(id_of("c"), true);
  copy.set_folder(id_of("c"), FolderRole::Junk);
  // The copy keeps copied_at in its history and lists its own change to c.
  ASSERT_TRUE(copy.changes_since(copied_at));
  EXPECT_EQ(copy.changes_since(copied_at)->changed, std::vector<MessageId>{id_of("c")});
  // model's revision after set_read exists only in model, and copy's revision only in copy, so
  // neither can answer the other.
  EXPECT_FALSE(copy.changes_since(model.revision()));
  EXPECT_FALSE(model.changes_since(copy.revision()));
}

TEST(MailboxModel, ChangesSinceForgetOnlyWhatIsLongPast) {
  MailboxModel model;
  model.upsert(message("a", 1));
  const auto old = model.revision();
  // After these 5000 toggles, old lies 5000 changes back; another 4000 puts it 9000 back, beyond
  // max(4096, 1), while recent is only 4000 back.
  for (int i = 0; i < 5000; ++i) model.toggle_star(id_of("a"));
  const auto recent = model.revision();
  for (int i = 0; i < 4000; ++i) model.toggle_star(id_of("a"));
  EXPECT_FALSE(model.changes_since(old));  // more than max(4096, size()) changes ago
  ASSERT_TRUE(model.changes_since(recent));
  EXPECT_EQ(model.changes_since(recent)->changed, std::vector<MessageId>{id_of("a")});
}

// Whatever happens between two looks, every message that differs is listed, and nothing that
// doesn't differ and wasn't touched.
TEST(MailboxModel, ChangesSinceCoverEveryDifferenceOverRandomEdits) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  MailboxModel model;
  std::map<MessageId, MailMessage> seen;
  // Snapshots every record and returns the revision that the snapshot belongs to.
  auto look = [&] {
    seen.clear();
    for (const auto& id : model.order()) seen.emplace(id, *model.find(id));
    return model.revision();
  };
  auto revision = look();
  for (int step = 0; step < 3000; ++step) {
    const std::string name = "m" + std::to_string(pick(40));
    const MessageId id = id_of(name);
    switch (pick(7)) {
      case 0: model.upsert(message(name, static_cast<std::int64_t>(pick(9)))); break;
      case 1: model.set_read(id, pick(2) == 0); break;
      case 2: model.toggle_star(id); break;
      case 3: model.set_folder(id, static_cast<FolderRole>(pick(7))); break;
      case 4: model.delete_message(id); break;
      case 5: model.remove_all({id, id_of("m" + std::to_string(pick(40)))}); break;
      default: model.apply_local_state(id, LocalState{pick(2) == 0, std::nullopt, std::nullopt, std::nullopt}); break;
    }
    // Four steps in five skip the check, so changes accumulate between looks.
    if (pick(5) != 0) continue;
    auto changes = model.changes_since(revision);
    ASSERT_TRUE(changes);
    const auto changed = as_set(changes->changed);
    const auto removed = as_set(changes->removed);
    for (const auto& id : model.order()) {
      auto it = seen.find(id);
      // A record that is new or that differs from its snapshot must be in changed.
      if (it == seen.end() || it->second != *model.find(id)) {
        EXPECT_TRUE(changed.count(id)) << step;
      }
      EXPECT_FALSE(removed.count(id));
    }
    for (const auto& [id, m] : seen) {
      // Every snapshotted message that is now absent must be reported as removed.
      if (!model.contains(id)) {
        EXPECT_TRUE(removed.count(id)) << step;
      }
    }
    // changed names only messages that are still present.
    for (const auto& id : changed) EXPECT_TRUE(model.contains(id));
    // The inserted ones are the tail of the order, and every new one is among them.
    const auto inserted = as_set(changes->inserted);
    const auto& order = model.order();
    ASSERT_LE(inserted.size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      // The inserted set fills exactly the last inserted.size() positions of the order.
      EXPECT_EQ(inserted.count(order[k]) == 1, k >= order.size() - inserted.size()) << step;
      if (!seen.count(order[k])) {
        // Any message missing from the snapshot must be among the inserted.
        EXPECT_TRUE(inserted.count(order[k])) << step;
      }
    }
    revision = look();
  }
}

}  // namespace
}  // namespace vemo::mail
