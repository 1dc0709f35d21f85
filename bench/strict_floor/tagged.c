/* Build glue: the strict floor fed the service's tagged lines. floor.c
 * stays as it is; its reads go through tagless_read, which drops the tag
 * block ("@...;... ") at the start of each line before floor.c sees the
 * bytes, so that the floor does the bot's job on the same stream: the bot
 * too reads each line after its tag block, and echoes it without it. The
 * drop costs a pass over the line and a move of the rest within the
 * buffer, a little more than the bot's one search for the block's end: the
 * floor is, if anything, slower than it could be. */
#define _GNU_SOURCE
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Where the last read ended: at a line's start, inside a tag block, or
 * inside a line's rest. */
enum { kLineStart, kInTags, kInLine };
static int tagless_state = kLineStart;

static ssize_t tagless_read(int fd, void *buf, size_t size) {
    for (;;) {
        ssize_t r = read(fd, buf, size);
        if (r <= 0) return r;
        char *in = buf, *end = in + r, *out = buf;
        while (in < end) {
            if (tagless_state == kLineStart) {
                tagless_state = *in == '@' ? kInTags : kInLine;
            }
            if (tagless_state == kInTags) {
                char *space = memchr(in, ' ', (size_t)(end - in));
                if (!space) {
                    in = end;
                    break;
                }
                in = space + 1;
                tagless_state = kInLine;
            }
            char *nl = memchr(in, '\n', (size_t)(end - in));
            char *stop = nl ? nl + 1 : end;
            if (out != in) memmove(out, in, (size_t)(stop - in));
            out += stop - in;
            in = stop;
            if (nl) tagless_state = kLineStart;
        }
        /* A read that held only a tag block gives nothing: read on. */
        if (out > (char *)buf) return out - (char *)buf;
    }
}

#define read tagless_read
#include "floor.c"
