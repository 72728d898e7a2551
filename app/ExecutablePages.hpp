// Giving back the pages of the app's own code and constants.
#pragma once

namespace brisko::app {

// Gives back the pages of the app's own code and constants: launch and the window ran most of them, the
// tray needs few. Unmapped, they stay in the page cache as clean pages the kernel reclaims first, and come
// back from there (or the file) on their next use. MADV_PAGEOUT would drop them only for a user who owns
// or may write the binary, which an installed app's users do not.
void releaseExecutablePages();

}  // namespace brisko::app
