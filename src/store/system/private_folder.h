// The caller's private folder: `korvane` under the folder where its user keeps state of its own
// (FileSystem::state_home), made mode 0700. What a change leaves there for a later call of the
// same user is trusted because no other user can write it: the folder is used only while, checked
// through its descriptor at every use, it is a folder of the caller's own user that no one else may
// enter, read or write.
#pragma once

#include <string>

#include "store/system/file_system.h"

namespace korvane::store {

// Opens the caller's private folder, making it (and up to two missing folders above it, mode 0700)
// where `make`. -1 with errno where there is none: ENOENT where it is missing (or no state folder
// is known), EPERM where the name holds anything but a folder of the caller's that only it may
// use, or the error that opening or making it gave.
int open_private_folder(FileSystem& fs, bool make);

// Whether the caller's private folder may hold `name`: false where one look by path finds no such
// name (or no private folder). What is found is to be used only through the folder opened and
// checked by open_private_folder(); an absence needs no such check.
bool may_hold(FileSystem& fs, const std::string& name);

}  // namespace korvane::store
