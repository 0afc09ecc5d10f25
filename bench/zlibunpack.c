/*
 * zlibunpack: the reference for bundle unpacking. A plain loop that reads
 * the chunk stream (the chunks concatenated in number order), takes one
 * record per index line (zlib stream length, 32-bit little-endian; file size,
 * 32-bit big-endian; zlib stream) and inflates it into OUT/<cachedName>.
 * No checksums, no temporary names: the least any unpacker has to do.
 *
 *   zlibunpack INDEX CHUNKBASE CHUNKCOUNT OUT
 *
 * CHUNKBASE is the path of the chunks without their ".N" suffix.
 * Prints "result wall=<s> files=<n> bytes=<n>".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

struct stream {
    const char *base;
    int count;
    int current;
    FILE *file;
};

static int next_chunk(struct stream *s)
{
    char path[4096];
    if (s->file)
        fclose(s->file);
    s->file = NULL;
    if (s->current >= s->count)
        return 0;
    s->current++;
    snprintf(path, sizeof path, "%s.%d", s->base, s->current);
    s->file = fopen(path, "rb");
    if (!s->file) {
        fprintf(stderr, "zlibunpack: cannot open %s: %s\n", path, strerror(errno));
        return 0;
    }
    setvbuf(s->file, NULL, _IOFBF, 1 << 20);
    return 1;
}

static size_t read_stream(struct stream *s, unsigned char *out, size_t wanted)
{
    size_t got = 0;
    while (got < wanted) {
        if (!s->file && !next_chunk(s))
            break;
        size_t n = fread(out + got, 1, wanted - got, s->file);
        got += n;
        if (got < wanted && !next_chunk(s))
            break;
    }
    return got;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: zlibunpack INDEX CHUNKBASE CHUNKCOUNT OUT\n");
        return 2;
    }
    FILE *index = fopen(argv[1], "r");
    if (!index) {
        fprintf(stderr, "zlibunpack: cannot open %s\n", argv[1]);
        return 1;
    }
    struct stream s = {argv[2], atoi(argv[3]), 0, NULL};
    const char *out = argv[4];
    mkdir(out, 0755);

    double start = now();
    unsigned char *packed = NULL, *plain = NULL;
    size_t packed_size = 0, plain_size = 0;
    long long files = 0, bytes = 0;
    char *line = NULL;
    size_t line_capacity = 0;
    int status = 0;
    while (getline(&line, &line_capacity, index) > 0) {
        /* name,cachedName,md5,size,compressedSize,mode */
        char *cached = strchr(line, ',');
        if (!cached)
            continue;
        cached++;
        char *end = strchr(cached, ',');
        if (!end)
            continue;
        *end = '\0';

        unsigned char header[8];
        if (read_stream(&s, header, 8) != 8) {
            fprintf(stderr, "zlibunpack: stream ends before %s\n", cached);
            status = 1;
            break;
        }
        uint32_t length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16
                          | (uint32_t)header[3] << 24;
        uint32_t size = (uint32_t)header[4] << 24 | (uint32_t)header[5] << 16 | (uint32_t)header[6] << 8
                        | (uint32_t)header[7];
        if (length > packed_size) {
            packed = realloc(packed, length);
            packed_size = length;
        }
        if (size + 1 > plain_size) {
            plain = realloc(plain, size + 1);
            plain_size = size + 1;
        }
        if (!packed || !plain || read_stream(&s, packed, length) != length) {
            fprintf(stderr, "zlibunpack: cannot read the record of %s\n", cached);
            status = 1;
            break;
        }
        uLongf plain_length = size;
        if (length > 0 && uncompress(plain, &plain_length, packed, length) != Z_OK) {
            fprintf(stderr, "zlibunpack: cannot inflate %s\n", cached);
            status = 1;
            continue;
        }
        if (length == 0)
            plain_length = 0;

        char path[4096];
        snprintf(path, sizeof path, "%s/%.2s", out, cached);
        mkdir(path, 0755);
        snprintf(path, sizeof path, "%s/%s", out, cached);
        FILE *target = fopen(path, "wb");
        if (!target || fwrite(plain, 1, plain_length, target) != plain_length || fclose(target) != 0) {
            fprintf(stderr, "zlibunpack: cannot write %s\n", path);
            status = 1;
            break;
        }
        files++;
        bytes += (long long)plain_length;
    }
    if (s.file)
        fclose(s.file);
    fclose(index);
    free(line);
    free(packed);
    free(plain);
    printf("result wall=%.4f files=%lld bytes=%lld\n", now() - start, files, bytes);
    return status;
}
