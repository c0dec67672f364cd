// imgsig: signed Android boot images, in the version 0 layout (security
// block inside the header page) or the Android 9 layout (a page of its own).
#pragma once

// The Android 9 road, a handler in its own right: it parses the options
// again. tvn_img_sig hands over to it for header_version 1 or 2.
int tvn_img_sig_android9(int argc, char** argv);
