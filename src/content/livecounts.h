#pragma once

#include <atomic>

// Live instances of the classes that tend to leak when an owner forgets to
// delete a task or holds an index too long. Constructors count up,
// destructors down; index objects are made on pool threads.
extern std::atomic<int> s_Downloader_alive;
extern std::atomic<int> s_Copier_alive;
extern std::atomic<int> s_DownloadFromIndexTask_alive;
extern std::atomic<int> s_IndexParser_alive;
extern std::atomic<int> s_Index_alive;
extern std::atomic<int> s_IndexEntry_alive;
