// Giving back the pages of the app's own code and constants that nothing wrote into.
#pragma once

namespace brisko::app {

// Gives back the pages of the app's own code and constants: launch and the window ran most of them, the
// tray needs few. Unmapped, they stay in the page cache as clean pages the kernel reclaims first, and come
// back from there (or the file) on their next use. A mapping something wrote into (a debugger's
// breakpoints, a kernel uprobe: the process's own copies of the file's pages) keeps all its pages, and
// nothing is given back while a tracer is attached. Safe to call at any time, from any thread.
void releaseExecutablePages();

}  // namespace brisko::app
