// The engine's side of installing a container's stored line index into a
// document session.
#pragma once

#include "container/format/persisted_line_index.h"
#include "core/text/document_session.h"

namespace tarnik::qor {

class SessionInterop {
 public:
  // The session's answer: false when the index does not fit the session (it
  // then indexes itself by scanning). Errors of the session's one read of the
  // source's last bytes propagate.
  static bool TryInjectIndex(core::DocumentSession& session, const PersistedLineIndex& index) {
    return session.TryInstallIndex(index.ToPrebuilt());
  }
};

}  // namespace tarnik::qor
