// MailAction / MailOperation JSON forms, input cleaning, and applying an action to the document.
#include "actions/mail_action.hpp"

#include <array>
#include <limits>
#include <unordered_set>

#include "doc/detail/json_record.hpp"
#include "doc/detail/unicode_text.hpp"
#include "doc/invitation.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

using detail::FieldReader;
using detail::Json;
using detail::OrderedJson;

// Variant names in tag order.
constexpr std::array<std::string_view, 11> kActionNames = {
    "SetRead",      "SetStarred",   "Move",         "Purge",     "AddLabel",     "RemoveLabel",
    "CreateFolder", "RenameFolder", "DeleteFolder", "SaveDraft", "DiscardDraft"};
// The position of each name is its tag. It must match the index of the same alternative in
// MailOperation's variant, because name() and operation_from both rely on it.
constexpr std::array<std::string_view, 12> kOperationNames = {
    "ComposeNew", "RefreshCurrentFolder", "RevealFolder", "RevealAccount", "RevealMessage",  "InspectMessage",
    "Reply",      "ReplyAll",             "Forward",      "RevealDraft",   "SaveAttachment", "PrepareCalendarInvitation"};

// Joins the names for error messages, with commas and "or" before the last: three names give "`A`,
// `B` or `C`".
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += i + 1 == N ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Names the JSON type in error text. Strings and objects fall into "value", but read_tag never
// reaches here with either.
std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::array: return "sequence";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

// The outer shape shared by both types: a bare name, or {"Name": fields}. Gives the tag and the
// fields value (nullptr for a bare name).
template <std::size_t N>
Result<std::pair<std::size_t, const Json*>> read_tag(const Json& value, const std::array<std::string_view, N>& names) {
  std::string_view name;
  const Json* fields = nullptr;
  // A bare string is a variant without fields, and its fields pointer stays null.
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // A map with zero keys or more than one key is refused before any name lookup.
    if (value.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
    name = value.begin().key();
    fields = &value.begin().value();
  } else {
    return fail("invalid type: " + std::string(json_kind(value)) + ", expected string or map");
  }
  // The tag is the name's index in the array, found by linear search. A name outside the array is
  // refused with the full list of expected names.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return std::pair<std::size_t, const Json*>{i, fields};
  }
  return fail("unknown variant `" + std::string(name) + "`, expected one of " + expected_list(names));
}

// Accepts both a bare name (nullptr) and a map whose value is JSON null, so {"DiscardDraft": null}
// decodes like "DiscardDraft".
Result<void> expect_unit(const Json* fields, std::string_view name) {
  if (fields != nullptr && !fields->is_null()) {
    return fail("invalid type: " + std::string(name) + " takes no fields");
  }
  return {};
}

// A bare name given for a variant that has fields is refused here, before the field reader opens.
Result<FieldReader> expect_fields(const Json* fields, std::string_view name, std::vector<std::string_view> keys) {
  if (fields == nullptr) return fail("invalid type: unit variant, expected the fields of `" + std::string(name) + "`");
  return FieldReader::open(*fields, std::move(keys));
}

OrderedJson ids_json(const std::vector<std::string>& ids) {
  OrderedJson a = OrderedJson::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

// Gives the one-key map {"Name": fields} that read_tag expects.
OrderedJson tagged(std::string_view name, OrderedJson fields) {
  OrderedJson j = OrderedJson::object();
  j[std::string(name)] = std::move(fields);
  return j;
}

struct ActionEncoder {
  OrderedJson operator()(const MailAction::SetRead& a) const { return OrderedJson{{"ids", ids_json(a.ids)}, {"read", a.read}}; }
  OrderedJson operator()(const MailAction::SetStarred& a) const {
    return OrderedJson{{"ids", ids_json(a.ids)}, {"starred", a.starred}};
  }
  OrderedJson operator()(const MailAction::Move& a) const { return OrderedJson{{"ids", ids_json(a.ids)}, {"folder", a.folder}}; }
  OrderedJson operator()(const MailAction::Purge& a) const { return OrderedJson{{"ids", ids_json(a.ids)}}; }
  OrderedJson operator()(const MailAction::AddLabel& a) const { return OrderedJson{{"ids", ids_json(a.ids)}, {"label", a.label}}; }
  OrderedJson operator()(const MailAction::RemoveLabel& a) const {
    return OrderedJson{{"ids", ids_json(a.ids)}, {"label", a.label}};
  }
  OrderedJson operator()(const MailAction::CreateFolder& a) const { return OrderedJson{{"id", a.id}, {"name", a.name}}; }
  OrderedJson operator()(const MailAction::RenameFolder& a) const { return OrderedJson{{"id", a.id}, {"name", a.name}}; }
  OrderedJson operator()(const MailAction::DeleteFolder& a) const { return OrderedJson{{"id", a.id}}; }
  OrderedJson operator()(const MailAction::SaveDraft& a) const { return detail::draft_to_json(a.draft); }
  // Null fields make encode_mail_action write the bare name.
  OrderedJson operator()(const MailAction::DiscardDraft&) const { return nullptr; }
};

struct OperationEncoder {
  // Catches any alternative without its own overload below, such as ComposeNew,
  // RefreshCurrentFolder and RevealDraft. Its null result encodes as the bare name.
  template <class T>
  OrderedJson operator()(const T&) const {
    return nullptr;
  }
  OrderedJson operator()(const MailOperation::RevealFolder& o) const { return OrderedJson{{"folder", o.folder}}; }
  OrderedJson operator()(const MailOperation::RevealAccount& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::RevealMessage& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::InspectMessage& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::Reply& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::ReplyAll& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::Forward& o) const { return OrderedJson{{"id", o.id}}; }
  OrderedJson operator()(const MailOperation::SaveAttachment& o) const {
    return OrderedJson{{"message_id", o.message_id}, {"index", o.index}};
  }
  OrderedJson operator()(const MailOperation::PrepareCalendarInvitation& o) const {
    return OrderedJson{{"to", o.to}, {"subject", o.subject}, {"body", o.body}, {"calendar_ics", o.calendar_ics}};
  }
};

// `tag` comes from read_tag, so it lies in [0, 11). Each case reads the keys its variant needs.
Result<MailAction> action_from(std::size_t tag, const Json* fields) {
  const std::string_view name = kActionNames[tag];
  using A = MailAction;
  switch (tag) {
    case 0:
    case 1: {
      // SetRead and SetStarred differ only in the flag's key and the alternative built.
      const std::string_view flag = tag == 0 ? "read" : "starred";
      MAIL_TRY(r, expect_fields(fields, name, {"ids", flag}));
      MAIL_TRY(ids, r.texts("ids"));
      MAIL_TRY(value, r.boolean(flag));
      if (tag == 0) return MailAction{A::SetRead{std::move(ids), value}};
      return MailAction{A::SetStarred{std::move(ids), value}};
    }
    case 2: {
      MAIL_TRY(r, expect_fields(fields, name, {"ids", "folder"}));
      MAIL_TRY(ids, r.texts("ids"));
      MAIL_TRY(folder, r.text("folder"));
      return MailAction{A::Move{std::move(ids), std::move(folder)}};
    }
    case 3: {
      MAIL_TRY(r, expect_fields(fields, name, {"ids"}));
      MAIL_TRY(ids, r.texts("ids"));
      return MailAction{A::Purge{std::move(ids)}};
    }
    case 4:
    case 5: {
      MAIL_TRY(r, expect_fields(fields, name, {"ids", "label"}));
      MAIL_TRY(ids, r.texts("ids"));
      MAIL_TRY(label, r.text("label"));
      if (tag == 4) return MailAction{A::AddLabel{std::move(ids), std::move(label)}};
      return MailAction{A::RemoveLabel{std::move(ids), std::move(label)}};
    }
    case 6:
    case 7: {
      MAIL_TRY(r, expect_fields(fields, name, {"id", "name"}));
      MAIL_TRY(id, r.text("id"));
      MAIL_TRY(folder_name, r.text("name"));
      if (tag == 6) return MailAction{A::CreateFolder{std::move(id), std::move(folder_name)}};
      return MailAction{A::RenameFolder{std::move(id), std::move(folder_name)}};
    }
    case 8: {
      MAIL_TRY(r, expect_fields(fields, name, {"id"}));
      MAIL_TRY(id, r.text("id"));
      return MailAction{A::DeleteFolder{std::move(id)}};
    }
    case 9: {
      // This variant takes the whole fields value as a draft and parses it with draft_from_json
      // rather than a field reader, so the null check is repeated here.
      if (fields == nullptr) return fail(std::string("invalid type: unit variant, expected the fields of `SaveDraft`"));
      MAIL_TRY(draft, detail::draft_from_json(*fields));
      return MailAction{A::SaveDraft{std::move(draft)}};
    }
    // Only tag 10, DiscardDraft, reaches the default.
    default: {
      if (auto unit = expect_unit(fields, name); !unit) return fail(unit.error());
      return MailAction{A::DiscardDraft{}};
    }
  }
}

Result<MailOperation> operation_from(std::size_t tag, const Json* fields) {
  const std::string_view name = kOperationNames[tag];
  using O = MailOperation;
  switch (tag) {
    case 0:
    case 1:
    // Tags 0, 1 and 9 are the variants without fields.
    case 9: {
      if (auto unit = expect_unit(fields, name); !unit) return fail(unit.error());
      if (tag == 0) return MailOperation{O::ComposeNew{}};
      if (tag == 1) return MailOperation{O::RefreshCurrentFolder{}};
      return MailOperation{O::RevealDraft{}};
    }
    case 2: {
      MAIL_TRY(r, expect_fields(fields, name, {"folder"}));
      MAIL_TRY(folder, r.text("folder"));
      return MailOperation{O::RevealFolder{std::move(folder)}};
    }
    case 10: {
      MAIL_TRY(r, expect_fields(fields, name, {"message_id", "index"}));
      MAIL_TRY(message_id, r.text("message_id"));
      // The largest 64-bit value is passed as the limit for the index.
      MAIL_TRY(index, r.unsigned_number("index", std::numeric_limits<std::uint64_t>::max()));
      return MailOperation{O::SaveAttachment{std::move(message_id), index}};
    }
    case 11: {
      MAIL_TRY(r, expect_fields(fields, name, {"to", "subject", "body", "calendar_ics"}));
      MAIL_TRY(to, r.text("to"));
      MAIL_TRY(subject, r.text("subject"));
      MAIL_TRY(body, r.text("body"));
      MAIL_TRY(ics, r.text("calendar_ics"));
      return MailOperation{O::PrepareCalendarInvitation{std::move(to), std::move(subject), std::move(body), std::move(ics)}};
    }
    // Tags 3 to 8 all take a single "id" field. The inner switch sends tag 8 to Forward.
    default: {
      MAIL_TRY(r, expect_fields(fields, name, {"id"}));
      MAIL_TRY(id, r.text("id"));
      switch (tag) {
        case 3: return MailOperation{O::RevealAccount{std::move(id)}};
        case 4: return MailOperation{O::RevealMessage{std::move(id)}};
        case 5: return MailOperation{O::InspectMessage{std::move(id)}};
        case 6: return MailOperation{O::Reply{std::move(id)}};
        case 7: return MailOperation{O::ReplyAll{std::move(id)}};
        default: return MailOperation{O::Forward{std::move(id)}};
      }
    }
  }
}

// Drops C0 controls (0x00–0x1F), DEL, and C1 controls (up to 0x9F). Multi-line text keeps tab, LF
// and CR, so a body keeps its line breaks while a subject loses them.
bool is_dropped_control(char32_t c, bool multi_line) {
  const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  if (!control) return false;
  return !(multi_line && (c == '\t' || c == '\n' || c == '\r'));
}

struct Applier {
  MailDocument& doc;

  // Cleans the ids first, then keeps those the document reports present. Absent ids are skipped
  // without error.
  std::vector<std::string> present(const std::vector<std::string>& ids) const {
    std::vector<std::string> out;
    for (auto& id : clean_message_ids(ids)) {
      if (doc.is_present(id)) out.push_back(std::move(id));
    }
    return out;
  }

  Result<void> operator()(const MailAction::SetRead& a) const {
    for (const auto& id : present(a.ids)) doc.set_read(id, a.read);
    return {};
  }
  Result<void> operator()(const MailAction::SetStarred& a) const {
    for (const auto& id : present(a.ids)) doc.set_starred(id, a.starred);
    return {};
  }
  // A folder name that is neither a role nor an existing custom folder moves nothing and still
  // succeeds.
  Result<void> operator()(const MailAction::Move& a) const {
    auto role = parse_folder_role(a.folder);
    if (role) {
      for (const auto& id : present(a.ids)) doc.set_folder(id, *role);
    } else if (doc.has_custom_folder(a.folder)) {
      for (const auto& id : present(a.ids)) doc.set_folder(id, FolderRole::Custom, a.folder);
    }
    return {};
  }
  // The action is refused as a whole if no id survives cleaning, or if any id is absent or outside
  // Trash. Every id is checked before the first purge, so a refusal leaves every message in place.
  Result<void> operator()(const MailAction::Purge& a) const {
    const auto ids = clean_message_ids(a.ids);
    if (ids.empty()) return fail(std::string(kPurgeRefused));
    for (const auto& id : ids) {
      if (!doc.is_present(id) || doc.get_folder(id) != FolderRole::Trash) return fail(std::string(kPurgeRefused));
    }
    for (const auto& id : ids) doc.purge(id);
    return {};
  }
  Result<void> operator()(const MailAction::AddLabel& a) const {
    // Labels are cut to 128 characters. A label that cleans to nothing is a silent no-op.
    const std::string label = bounded_text(a.label, 128, false);
    if (label.empty()) return {};
    for (const auto& id : present(a.ids)) doc.add_label(id, label);
    return {};
  }
  Result<void> operator()(const MailAction::RemoveLabel& a) const {
    const std::string label = bounded_text(a.label, 128, false);
    if (label.empty()) return {};
    for (const auto& id : present(a.ids)) doc.remove_label(id, label);
    return {};
  }
  Result<void> operator()(const MailAction::CreateFolder& a) const {
    const std::string name = bounded_text(a.name, 96, false);
    // The id length is counted on the raw id, which is neither trimmed nor cleaned. A name that
    // cleans to nothing leaves the document unchanged.
    if (detail::char_count(a.id) <= kMaxIdChars && !name.empty()) doc.create_folder(a.id, name);
    return {};
  }
  Result<void> operator()(const MailAction::RenameFolder& a) const {
    const std::string name = bounded_text(a.name, 96, false);
    if (detail::char_count(a.id) <= kMaxIdChars && !name.empty()) doc.rename_folder(a.id, name);
    return {};
  }
  Result<void> operator()(const MailAction::DeleteFolder& a) const {
    if (detail::char_count(a.id) <= kMaxIdChars) doc.delete_folder(a.id);
    return {};
  }
  Result<void> operator()(const MailAction::SaveDraft& a) const {
    return doc.save_draft(clean_draft(a.draft));
  }
  Result<void> operator()(const MailAction::DiscardDraft&) const {
    doc.clear_draft();
    return {};
  }
};

}  // namespace

// The variant index is the tag, so this reads the name from the same array that decoding searches.
std::string_view MailAction::name() const { return kActionNames[value.index()]; }
std::string_view MailOperation::name() const { return kOperationNames[value.index()]; }

// SetRead with ids ["a"] and read true encodes as {"SetRead":{"ids":["a"],"read":true}}.
// DiscardDraft encodes as "DiscardDraft".
std::string encode_mail_action(const MailAction& action) {
  OrderedJson fields = std::visit(ActionEncoder{}, action.value);
  if (fields.is_null()) return detail::dump_json(OrderedJson(std::string(action.name())));
  return detail::dump_json(tagged(action.name(), std::move(fields)));
}

// The first of parsing, tag reading and field reading to fail gives the error.
Result<MailAction> decode_mail_action(std::string_view json) {
  MAIL_TRY(value, detail::parse_json(json));
  MAIL_TRY(tag, read_tag(value, kActionNames));
  return action_from(tag.first, tag.second);
}

std::string encode_mail_operation(const MailOperation& operation) {
  OrderedJson fields = std::visit(OperationEncoder{}, operation.value);
  if (fields.is_null()) return detail::dump_json(OrderedJson(std::string(operation.name())));
  return detail::dump_json(tagged(operation.name(), std::move(fields)));
}

Result<MailOperation> decode_mail_operation(std::string_view json) {
  MAIL_TRY(value, detail::parse_json(json));
  MAIL_TRY(tag, read_tag(value, kOperationNames));
  return operation_from(tag.first, tag.second);
}

// Ids are trimmed, and empty, over-long and duplicate ids are dropped. At most kMaxActionIds are
// kept, and later ids are ignored. The `seen` views point into `ids`, which outlives the loop.
// ["a", " a ", ""] gives ["a"].
std::vector<std::string> clean_message_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& raw : ids) {
    if (out.size() >= kMaxActionIds) break;
    const std::string_view id = detail::trim_white_space(raw);
    if (id.empty() || detail::char_count(id) > kMaxIdChars) continue;
    if (!seen.insert(id).second) continue;
    out.emplace_back(id);
  }
  return out;
}

std::string bounded_text(std::string_view text, std::size_t limit, bool multi_line) {
  // Control characters go first, so that text made only of spaces and controls trims to nothing.
  std::string kept;
  kept.reserve(text.size());
  // Decodes one code point at a time, advancing `pos`, and re-encodes each kept one.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = detail::decode_utf8(text, pos);
    if (!is_dropped_control(c, multi_line)) detail::append_utf8(kept, c);
  }
  const std::string_view trimmed = detail::trim_white_space(kept);
  std::size_t pos = 0;
  // Advances over at most `limit` code points, so the cut never splits a UTF-8 sequence. With
  // limit 3, "héllo" becomes "hél", which is 4 bytes.
  for (std::size_t count = 0; count < limit && pos < trimmed.size(); ++count) detail::decode_utf8(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

DraftData clean_draft(const DraftData& draft) {
  DraftData out;
  out.to = bounded_text(draft.to, kMaxDraftRecipientChars, false);
  out.cc = bounded_text(draft.cc, kMaxDraftRecipientChars, false);
  out.bcc = bounded_text(draft.bcc, kMaxDraftRecipientChars, false);
  out.subject = bounded_text(draft.subject, kMaxDraftSubjectChars, false);
  out.body = bounded_text(draft.body, kMaxDraftBodyChars, true);
  if (draft.html_body) out.html_body = bounded_text(*draft.html_body, kMaxDraftBodyChars, true);
  // A calendar part that is not an acceptable invitation is dropped, while the rest of the draft
  // is kept.
  if (draft.calendar_ics && is_acceptable_invitation(*draft.calendar_ics)) out.calendar_ics = draft.calendar_ics;
  out.attachments = clean_draft_attachments(draft.attachments);
  out.in_reply_to = draft.in_reply_to;
  out.references = draft.references;
  // Threading is copied as given and then cleaned as a whole on the result.
  clean_draft_threading(out);
  return out;
}

bool draft_within_limits(const DraftData& draft) {
  // Counted before trimming: a text this long is cut whatever its ends hold.
  return detail::char_count(draft.to) <= kMaxDraftRecipientChars &&
         detail::char_count(draft.cc) <= kMaxDraftRecipientChars &&
         detail::char_count(draft.bcc) <= kMaxDraftRecipientChars &&
         detail::char_count(draft.subject) <= kMaxDraftSubjectChars && detail::char_count(draft.body) <= kMaxDraftBodyChars;
}

Result<void> apply_mail_action(const MailAction& action, qdoc::Document& document) {
  // One change in the document per action; a refused Purge checks everything before writing.
  MailDocument doc(document);
  qdoc::Document::Batch batch(document);
  // A failed action returns before the commit is reached.
  auto applied = std::visit(Applier{doc}, action.value);
  if (!applied) return applied;
  // A commit failure is turned into a user-facing message that carries the store's reason.
  if (auto stored = batch.commit(); !stored) {
    return fail("Couldn’t record the change in the local document: " + stored.error().message);
  }
  return {};
}

}  // namespace vemo::mail
