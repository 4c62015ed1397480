// Renaming a file without ever replacing another one.
#pragma once

// Renames from to to, failing with EEXIST when to exists. Where the file
// system cannot rename that way, the file gets its new name as a hard link
// and loses the old one. False with errno set on failure; from is then left
// in place.
bool rename_noreplace(const char *from, const char *to);

// The hard-link form of rename_noreplace: link, then unlink the old name
// (the new link is removed again when the old name cannot be).
bool rename_by_link(const char *from, const char *to);
