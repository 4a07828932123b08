// What both programs' views of an HTML document hand the HTML view: a thread
// for its background layout and the opener of its links.
#pragma once

#include <functional>
#include <string>

namespace HtmlView {

/// Runs the task on a thread of its own, with the stack the layout's
/// recursion needs (once per level of the document's nesting); false when no
/// thread could be started (the task is then not run).
[[nodiscard]] bool StartLayoutThread(std::function<void()> task);

/// A clicked link: a web address in the browser, a mail address in the mail
/// program; false when the address is refused or nothing could open it.
[[nodiscard]] bool OpenLinkAddress(const std::string& address);

}  // namespace HtmlView
