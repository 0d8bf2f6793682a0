/*
 * korvane.h: read and change initialization (.ini) files through seven plain C functions.
 *
 * Conventions, stated once for every function below:
 *
 * Text arguments
 *   NUL-terminated 8-bit strings. On Windows they are in the process's ANSI code page; on Linux they
 *   are UTF-8 (or plain bytes). Section and entry names compare case-insensitively (ASCII letters),
 *   and blanks around names and values are not part of them.
 *
 * Buffers
 *   Reads copy into a buffer that the caller owns, together with its capacity `bufferSize` in bytes.
 *   Nothing is ever written past `bufferSize` bytes, and the text written always ends in a NUL inside
 *   the buffer. A `bufferSize` of 0 or less, or a null `buffer`, is refused with result 0 and no byte
 *   written.
 *
 * Results
 *   Every function returns a 32-bit integer. A change returns nonzero when it reached storage and 0
 *   when it did not; on 0 the file is exactly as it was. A read returns 1 when what it copied is known
 *   to be complete and 0 when it may have been cut (call again with a larger buffer). The reason for a
 *   0 is in errno on Linux and in GetLastError() on Windows; nothing is logged or shown.
 *
 *   A read of a file that cannot be read (missing, no right to read it, a folder, a FIFO or device,
 *   too large as told under EFBIG below, an I/O error, memory running out) gives an empty result
 *   with errno set, and returns 1 whenever the buffer has room for more than the empty result (a
 *   bufferSize above 1 for nGetEntryValue, above 2 for nGetAllEntries), so a loop that grows the
 *   buffer while the result is 0 ends. Set errno to 0 before the call to tell such a file from an
 *   empty one. On Windows such a read gives the platform's profile store's result (an empty one for
 *   a missing file).
 *
 * Errors: the values a 0 comes with
 *   Changes are nCreateEntry, nDeleteEntry, nCreateSection and nDeleteSection; reads are
 *   nGetEntryValue and nGetAllEntries. A read's 0 means that the buffer was filled, unless it comes
 *   with EINVAL (ERROR_INVALID_PARAMETER) for a refused buffer. DllEntryPoint's 0 means that the C
 *   runtime failed for that notification.
 *
 *   Export   errno (Linux)      Meaning
 *   all six  EINVAL             refused: see Refused changes and Buffers
 *   changes  EINVAL             fileName names a FIFO, a device or a socket
 *   changes  EISDIR             fileName names a folder
 *   changes  ENOENT             the file's folder (or one above it) is missing, or fileName is ""
 *   changes  ENOTDIR, ELOOP,    the path cannot be followed: a part of it is not a folder, it has
 *            ENAMETOOLONG       too many links, or it is too long
 *   changes  EACCES             no right to write the file (or to read it), to search a folder on
 *                               the path, to create a new file in the file's folder, or to follow
 *                               a link there (fs.protected_symlinks)
 *   changes  EPERM              the file is immutable or append-only; or it is a program with
 *                               privileges of its own (set-user-ID, set-group-ID with group
 *                               execute, or a file capability), which no change writes, nor a
 *                               set-group-ID file whose group the caller (without privilege) is
 *                               not in; the file, its bits and its capability are not touched
 *   changes  EROFS              the file is on a read-only mount
 *   changes  ETXTBSY            the file is a program that is running
 *   changes  EAGAIN             another change held the file's lock (or another program kept
 *                               replacing the file) for KORVANE_LOCK_WAIT_MS; the file is not
 *                               touched. A program that may only read the file cannot hold it
 *   changes  EILSEQ             text that is not UTF-8 for a Unicode file, or a UTF-16 file holding
 *                               units that are not text
 *   changes  EFBIG              the file is, or would become, too large: 4 GiB less 1 byte or more,
 *                               or in UTF-16 more than two thirds of that (its text could pass 4 GiB
 *                               once decoded); told from its size and first two bytes before any of
 *                               it is read, so the change is refused at once. Below that limit a
 *                               change holds the file's old and new contents in memory (and a
 *                               UTF-16 file's decoded text), several times its size at once; a
 *                               read holds a few MiB of a file too large for the 64 MiB cache, read
 *                               a part at a time, and the whole of a smaller one
 *   changes  ENOSPC, EDQUOT,    the storage refused the new contents (the old stay in place)
 *            EIO
 *   changes  ENOMEM, EMFILE,    out of memory or of file descriptors
 *            ENFILE
 *   Any other errno is that of the system call that failed, with its meaning there. nCreateSection
 *   for a section that exists writes nothing, so it fails only as a read of the file would (EINVAL,
 *   EISDIR, ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EACCES, EFBIG, EIO, ENOMEM). Removing something
 *   missing succeeds, from a missing file too (not from a missing folder, nor from a file the caller
 *   may not write).
 *
 *   Export   GetLastError (Windows)         Meaning
 *   all six  ERROR_INVALID_PARAMETER (87)   refused: see Refused changes and Buffers
 *   changes  ERROR_PATH_NOT_FOUND (3)       the file's folder is missing
 *   changes  ERROR_ACCESS_DENIED (5)        no right to write the file, fileName names a folder, or
 *                                           fileName is empty
 *   Any other value is the one the platform's profile store set, with its meaning there (a full
 *   disk or a file that another program holds open, for example).
 *
 * Refused changes
 *   A change is refused with result 0 (EINVAL / ERROR_INVALID_PARAMETER), and the file is not
 *   touched, when it names no file or no section, or when its text would alter the file's structure
 *   rather than one entry: a carriage return or line feed in any name or value, or an entry name that
 *   holds '=', is empty or blank, starts with ';' (it could never be listed), or starts with '['
 *   while the name or the value holds ']' (the line would read as a section header). A name or value
 *   longer than 32766 bytes is refused too (the Windows store garbles it), and no read finds a
 *   section or entry by such a name. On Linux, a change to a file whose text is Unicode (it starts
 *   with a UTF-16 or UTF-8 byte-order mark) is refused with EILSEQ when its text is not UTF-8.
 *
 * Null names
 *   A null `entryValue` for nCreateEntry removes the entry; a null `entryName` for nDeleteEntry (or
 *   null name and value for nCreateEntry) removes the whole section. A value with a null entry name
 *   is refused. On a read, a null `sectionName` lists the section names instead.
 *
 * Changes in place
 *   On Linux a file that a new file cannot stand in for (several links, another user's file, a folder
 *   the caller may not write) is changed in place. Its old and new contents are first kept, synced,
 *   in a record in the caller's private folder: "korvane" under $XDG_STATE_HOME, else under
 *   $HOME/.local/state, else under the home of the caller's user entry (the variables count only
 *   where the program runs with the privileges it was started with), made mode 0700 and used only
 *   while it is the caller's own with no access for anyone else. Nothing is kept on the file or
 *   beside it. A change killed halfway is put right by the same user's next change of the file,
 *   which puts the old contents back only where the file holds what the killed write can have left;
 *   until then that user's reads are served the old contents, and other users' reads see the file
 *   as it is. No read writes a file. Where the caller has no such folder (no home, or one it may not
 *   write), the change in place is made without a record: a failed write is still undone, but a
 *   crash or power cut during it may leave the file half written. Readers wait for a change in place
 *   under way (its writer's lease says so) at most KORVANE_LOCK_WAIT_MS, then read the file as it
 *   is; where the file system keeps no user.* attributes they cannot tell, and may see it written.
 *
 * Threads and processes
 *   Every function may be called from any number of threads at once, on the same file or on different
 *   ones. The library keeps no state of its own between calls that a caller can observe. A process
 *   forked while another thread is in a call may use the library at once, and holds no lock of the
 *   parent's.
 *
 * File systems
 *   On Linux every function works on local file systems, on FAT and exFAT (no owners, links or
 *   attributes of their own, times of two seconds) and on FUSE mounts: a new file is created
 *   without a hard link, a change is atomic where the file system can rename over a file, and
 *   nothing fails for an owner, mode or attribute that a file already shows. On a file system
 *   not known to be local, a change does not take a file that vanishes for a moment (a driver
 *   moving it aside) for missing, and every read compares the file's bytes. Changes exclude each
 *   other only through locks that the file system keeps: a FUSE driver that does not pass them on
 *   (bindfs, through two hard links of one file), several mounts of one folder, or a mount and the
 *   folder behind it, changed at the same time, may lose updates.
 *
 * Calling convention
 *   On 32-bit Windows every function uses __stdcall (KORVANE_CALL), the platform's own convention, so
 *   hosts that bind the library as they bind system DLLs call it correctly. Elsewhere KORVANE_CALL is
 *   empty. The Windows DLL exports the functions under their plain names and also by ordinal (the
 *   number after each declaration).
 */
#ifndef KORVANE_H
#define KORVANE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KORVANE_CALL __stdcall
#else
#define KORVANE_CALL
#endif

/* Marks the exported functions. The Windows DLL takes its export table from its module definition
 * file; elsewhere the functions are the only symbols the shared library makes visible. */
#if !defined(_WIN32) && defined(__GNUC__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

/* The longest a change on Linux waits, in milliseconds, for a file that another change (of this
 * process or another program) holds: then it fails with EAGAIN and the file is not touched. Only a
 * writer of the file can hold it; a reader's locks on the file delay no change. */
#define KORVANE_LOCK_WAIT_MS 5000

#ifdef __cplusplus
extern "C" {
#endif

/* The library's entry point (ordinal 1). The Windows loader calls it on process and thread attach
 * (reason 1 and 2) and detach (reason 0 and 3); it drives the C runtime's start-up and tear-down for
 * that notification and returns 1 when the runtime succeeded, 0 when it failed (a 0 on process attach
 * makes the load fail). A reason above 3 returns 1 and does nothing. Hosts never need to call it; on
 * Linux nothing calls it at load. */
KORVANE_API int32_t KORVANE_CALL DllEntryPoint(void* moduleHandle, uint32_t reason, void* reserved);

/* Removes the section `sectionName` with all its entries (ordinal 2). */
KORVANE_API int32_t KORVANE_CALL nDeleteSection(const char* fileName, const char* sectionName);

/* Makes sure the section `sectionName` exists, creating it empty when it is missing (ordinal 3). An
 * existing section is left as it is: on Linux its file is not written at all (a call that succeeds
 * without the right to write the folder), and a missing one is added in one change. The Windows DLL
 * writes a placeholder entry `bogus` and removes it again, which a reader of the file may see
 * meanwhile; a section holding a `bogus` entry is left alone, but a valueless `bogus` line goes. */
KORVANE_API int32_t KORVANE_CALL nCreateSection(const char* fileName, const char* sectionName);

/* Copies the value of `entryName` in `sectionName` into `buffer` (ordinal 4). A missing file, section
 * or entry gives an empty string. Returns 0 when the value and its NUL filled the whole buffer (it may
 * have been cut), 1 otherwise. */
KORVANE_API int32_t KORVANE_CALL nGetEntryValue(int32_t bufferSize, char* buffer, const char* fileName,
                                    const char* sectionName, const char* entryName);

/* Copies the names of all entries of `sectionName` into `buffer`, each followed by a line feed, then
 * a NUL (ordinal 5). A missing or empty section gives an empty string. Returns 1 when the list is
 * complete, 0 when it may have been cut. */
KORVANE_API int32_t KORVANE_CALL nGetAllEntries(int32_t bufferSize, char* buffer, const char* fileName,
                                    const char* sectionName);

/* Removes the entry `entryName` from `sectionName`; the section stays, even when empty (ordinal 6). */
KORVANE_API int32_t KORVANE_CALL nDeleteEntry(const char* fileName, const char* sectionName, const char* entryName);

/* Sets `entryName` in `sectionName` to `entryValue`, creating the section and the entry when they are
 * missing and replacing the old value when present (ordinal 7). */
KORVANE_API int32_t KORVANE_CALL nCreateEntry(const char* fileName, const char* sectionName, const char* entryName,
                                  const char* entryValue);

#ifndef _WIN32
/* Linux only, not one of the seven (the Windows DLL has no such export): copies into `buffer` the
 * calling thread's description of why its last failed call of the six profile functions failed,
 * for a person to read: the step that failed and the name it acted on, then the errno's text
 * ("creating the new file in /etc: Permission denied"), or for a refused argument the rule it broke
 * ("a name may not contain '='"). A failed call is a change that returned 0, a refused read, or a
 * read of a file that could not be read. The text is empty after a call that did not fail, and in
 * a thread that made none; it is for people, and its wording may change. Copied by the rules of the
 * reads: a bufferSize of 0 or less, or a null buffer, returns 0 with errno EINVAL and writes
 * nothing; otherwise the text is cut to fit and ends in a NUL, and the result is 0 when the text
 * and its NUL filled the whole buffer (it may have been cut), 1 otherwise. It changes neither the
 * text nor, but for a refused buffer, errno. */
KORVANE_API int nGetFailureText(int bufferSize, char* buffer);

/* Linux only, not one of the seven (the Windows DLL has no such export): makes `count` changes to
 * `fileName` as one change, atomic and durable as any one change is: a reader sees the file as it
 * was before all of them or after all of them, and the lines none of them concerns stay byte for
 * byte. Change i is the one that nCreateEntry(fileName, sectionNames[i], entryNames[i],
 * entryValues[i]) makes: a value sets the entry, a null value removes it, and a null entry name
 * with a null value removes the section; a null entry name with a value (any, "" by habit) makes
 * sure of the section, as nCreateSection does. Each change is made to the text the ones before it
 * left (a section removed and then set again holds only the new entry), and changes that together
 * leave the file as it was write nothing; the changes are held in memory with the file, as one
 * change holds it. A count of 0 changes nothing and succeeds. Returns nonzero once the changes are
 * on storage and 0 when they are not, with errno as for the changes in the table above; on 0 the
 * file is exactly as it was. One change that would be refused alone refuses them all (EINVAL, as
 * do a negative count and a null array where count is above 0), and the failure text names it by
 * its place, from 1 ("change 3: a name may not contain '='"). */
KORVANE_API int nChangeEntries(const char* fileName, int count, const char* const* sectionNames,
                               const char* const* entryNames, const char* const* entryValues);

/* Linux only, not one of the seven: copies into `buffer` the entries of `sectionName` with their
 * values, each as a line "name=value" followed by a line feed, or for a null `sectionName` every
 * section, each as a line "[name]" followed by its entries' lines, then a NUL. It is what listing
 * the names and reading each value one call at a time gives, in one read of the file, so its cost
 * grows with the file alone: the names and the order are those nGetAllEntries lists, each name once
 * (the first of those that compare the same, spelled as it is listed), with the value that
 * nGetEntryValue reads for it (empty for a name longer than 32766 bytes). No entry name holds '=',
 * CR or LF, and no value CR or LF; a line that starts with '[' and holds a ']' names a section, and
 * no entry line does. A missing file or section gives an empty text. Copied by the rules of the
 * reads: a bufferSize of 0 or less, or a null buffer, returns 0 with errno EINVAL and writes
 * nothing; otherwise the text is cut to fit and ends in a NUL (what a cut text holds is a part of
 * it from its start), and the result is 0 when the text and its NUL filled the whole buffer (it
 * may have been cut), 1 otherwise. A file that cannot be read gives an empty text with errno set
 * and result 1 for a bufferSize above 1, as the reads do. */
KORVANE_API int32_t nGetProfileText(int32_t bufferSize, char* buffer, const char* fileName,
                                    const char* sectionName);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_H */
