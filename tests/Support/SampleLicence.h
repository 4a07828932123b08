// The sample product's licence ("EULA.html"), written here: a long text
// that must be scrolled through before Agree enables (the sample product's)
// and a short one that fits the licence dialog without scrolling.
#pragma once

#include <string>

namespace SampleLicence {

inline std::string Html(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title +
         "</title>\n<style>\nbody { font-family: sans-serif; font-size: 13px; color: #202020; }\n"
         "h1 { font-size: 18px; color: #1a3d6e; }\nh2 { font-size: 14px; color: #1a3d6e; }\n"
         "p.note { background-color: #eef2f8; border: 1px solid #9aaccc; padding: 6px; }\n</style></head>\n"
         "<body>\n" + body + "</body></html>\n";
}

/// Twelve numbered sections and a closing note: several views' worth.
inline std::string Long() {
  static const char* const kSections[][2] = {
      {"Grant of licence", "Tessaril Entertainment grants you a personal, non-exclusive licence to install and "
                           "use the Tessaril Sample Game on computers that you own or control."},
      {"Ownership", "The game, its pictures, sounds, texts and programs remain the property of Tessaril "
                    "Entertainment and its licensors. This agreement sells you nothing but the licence."},
      {"Restrictions", "You may not copy, rent, lend or sell the game, nor take it apart, except where the law "
                       "allows it in spite of this restriction."},
      {"Updates", "The installer may install updates of the game. Updates are part of the game and this "
                  "agreement covers them."},
      {"Online services", "Some parts of the game may use online services. Their own terms apply to them "
                          "when you choose to use them."},
      {"Privacy", "The installer reports how far an installation came, without naming you. You may switch "
                  "that report off in the options."},
      {"Termination", "The licence ends when you break this agreement. You must then remove the game from "
                      "your computers."},
      {"Limited warranty", "For ninety days after the purchase Tessaril Entertainment warrants that the media "
                           "are free of defects in material and workmanship."},
      {"Limitation of liability", "To the extent the law allows, Tessaril Entertainment is not liable for "
                                  "damage that comes from the use of the game."},
      {"Export", "You agree to keep to the export laws that apply to the game."},
      {"Governing law", "This agreement is governed by the law of the place where you bought the game."},
      {"Entire agreement", "This is the whole agreement between you and Tessaril Entertainment about the game; "
                           "it replaces everything said before."},
  };
  std::string body = "<h1>End User License Agreement</h1>\n<p>Please read this agreement to its end. By choosing "
                     "<b>Agree</b> you accept its terms; by choosing <b>Disagree</b> you end the installation.</p>\n";
  int number = 1;
  for (const auto& section : kSections) {
    body += "<h2>" + std::to_string(number++) + ". " + section[0] + "</h2>\n";
    for (int paragraph = 0; paragraph < 3; ++paragraph) body += std::string("<p>") + section[1] + "</p>\n";
    if (number == 4)
      body += "<ul><li>no copies for others</li><li>no rental</li><li>no resale of the licence</li></ul>\n";
  }
  body += "<p class=\"note\">End of the agreement. Thank you for reading it to the end.</p>\n";
  return Html("End User License Agreement", body);
}

/// One paragraph: fits the dialog's view.
inline std::string Short() {
  return Html("End User License Agreement",
              "<h1>End User License Agreement</h1>\n<p>The Tessaril Sample Game may be installed and played "
              "for testing. Choose <b>Agree</b> to go on.</p>\n");
}

/// The long licence inside 30 levels of unclosed tables, as a licence of the
/// user test had it: far past what the layout does in time, so it is shown
/// as its plain text; long enough to need scrolling.
inline std::string Deep() {
  const std::string licence = Long();
  const size_t body = licence.find("<body>") + 6;
  std::string tables;
  for (int i = 0; i < 30; ++i) tables += "<table><tr><td>";
  return licence.substr(0, body) + tables + licence.substr(body);
}

/// The addresses of the links of Links(), one a block of kLinkHeight pixels
/// from the view's top: the ones a click may open last, so that when they
/// have been opened the clicks on the others have been handled.
constexpr int kLinkHeight = 30;
inline const char* const* LinkAddresses() {
  static const char* const kAddresses[] = {"file:///etc/passwd", "javascript:alert(1)", "terms/privacy.html",
                                           "https://www.example.com/licence", "mailto:legal@example.com", nullptr};
  return kAddresses;
}

/// A short licence whose first blocks are links.
inline std::string Links() {
  std::string body = "<div style=\"margin:0\">";
  for (const char* const* a = LinkAddresses(); *a; ++a)
    body += std::string("<a href=\"") + *a + "\" style=\"display:block; height:" + std::to_string(kLinkHeight) +
            "px\">" + *a + "</a>";
  body += "</div><p>The Tessaril Sample Game may be installed and played for testing.</p>\n";
  return "<html><head><title>End User License Agreement</title></head><body style=\"margin:0\">" + body +
         "</body></html>\n";
}

}  // namespace SampleLicence
