// The widget record.
#include "Pages/PageWidget.h"

namespace Pages {

namespace {

// Indexed by the widget's type number, so the order is fixed: an entry added or moved in the
// middle renames every type after it. Types 5 and 32 have no element name and hold null.
const char* const kElementNames[41] = {
    "static_text", "vsync", "launch_app_and_quit", "launch_app_bootstrap_and_quit", "launch_app_and_wait",
    nullptr, "begin_install", "install_again_button", "page_link", "url_link", "file_link", "login_button",
    "radio_button", "check_box", "exit_button", "progress_bar", "progress_text", "percent_text",
    "progress_bar_replacement", "progress_text_replacement", "percent_text_replacement", "cancel_install",
    "sound_play", "sound_stop", "slideshow", "slide", "prev_slide", "next_slide", "slide_text", "installing_text",
    "system_button", "panel", nullptr, "xofn_text", "movie", "text_entry", "choose_folder", "browse_folder",
    "show_eula", "show_eula2", "path_label"};

}  // namespace

// Callers must expect null, both outside 0 to 40 and for the two gaps; 14 gives "exit_button".
const char* WidgetElementName(int32_t type) { return type >= 0 && type <= 40 ? kElementNames[type] : nullptr; }

// With picturesTaken set, ownImage and ownImageText are released in place of image and imageText.
// A new field that holds a picture must join this list, or its picture is not released.
PageWidget::~PageWidget() {
  // currentImage and slideImages only repeat pictures these fields hold.
  PageImage* held[] = {picturesTaken ? ownImage : image, picturesTaken ? ownImageText : imageText,     imageOver,   imageDown,     image2,
                       imageOver2,    imageDown2,    imageDisabled, imageOnload, imageSelected,
                       imageSelectedOver, imageProgress, imageConditional};
  for (PageImage* picture : held) ReleasePageImage(picture);
}

// The picture stays the widget's, whose destructor releases it. There is no fallback to the normal
// picture: an unlisted state gives null.
PageImage* PageWidget::PictureOfState(int32_t state) const {
  switch (state) {
    case kImageNormal: return image;
    case kImageOver: return imageOver;
    case kImageDown: return imageDown;
    case kImageDisabled: return imageDisabled;
    case kImageOnload: return imageOnload;
    case kImageSelected: return imageSelected;
    case kImageSelectedOver: return imageSelectedOver;
    case kImageConditional: return imageConditional;
    default: return nullptr;
  }
}

}  // namespace Pages
