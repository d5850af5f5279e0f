// The queue of work from the panes and the state operations to the application object. A pane (or
// a MailState operation) never calls MailApp; it appends an AppRequest to MailState::requests, and
// MailApp carries the queue out in order after every event it routes (the request drain).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "doc/mail_records.hpp"
#include "engine/engine_protocol.hpp"

namespace vemo::mail {

struct AppRequest {
  struct ShowDetail {};                 // opening a message in the compact arrangement
  struct ShowList {};                   // back to the list in the compact arrangement
  struct CloseDrawer {};                // an account or folder was chosen
  struct ComposeNew {};
  struct Reply { MessageId id; };
  struct ReplyAll { MessageId id; };
  struct Forward { MessageId id; };
  struct EditDraft { MessageId id; };   // activating a message of the Drafts folder
  struct ContextMenu {                  // secondary press on a message row, anchored at (x, y)
    MessageId id;
    double x = 0;
    double y = 0;
  };
  struct OpenAccountSetup {             // add mode, or edit mode for the account at `index`
    bool edit = false;
    std::size_t index = 0;
  };
  struct SaveAttachment {
    MessageId id;
    std::size_t index = 0;              // position in the message's attachment list
  };
  struct Engine { EngineCommand command; };  // handed to the engine; dropped without one
  struct Status { std::string text; };       // replaces the status line
  struct ConfirmPurge {};               // "Delete permanently" of the bulk selection
  struct ChooseFolder {                 // "Move to…" for these messages
    std::vector<MessageId> ids;
  };
  struct OpenMailto { std::string link; };  // a mailto: link followed in a message: the composer

  // The numeric tag of each alternative, in the order above.
  enum class Kind : std::uint8_t {
    ShowDetail = 0,
    ShowList,
    CloseDrawer,
    ComposeNew,
    Reply,
    ReplyAll,
    Forward,
    EditDraft,
    ContextMenu,
    OpenAccountSetup,
    SaveAttachment,
    Engine,
    Status,
    ConfirmPurge,
    ChooseFolder,
    OpenMailto,
  };

  using Value = std::variant<ShowDetail, ShowList, CloseDrawer, ComposeNew, Reply, ReplyAll, Forward, EditDraft,
                             ContextMenu, OpenAccountSetup, SaveAttachment, Engine, Status, ConfirmPurge,
                             ChooseFolder, OpenMailto>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The engine command of an Engine request, otherwise nullptr.
  const EngineCommand* engine_command() const {
    const auto* engine = std::get_if<Engine>(&value);
    return engine ? &engine->command : nullptr;
  }
};

}  // namespace vemo::mail
