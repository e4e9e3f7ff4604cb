#include "name-ring.h"

#include <glib.h>

namespace usage_statistics {

struct name_ring {
    GHashTable *values;  // name -> GUINT_TO_POINTER(value); the names are the ring's
    char **names;        // the ring, oldest first from `oldest`
    unsigned capacity;
    unsigned oldest;
};

name_ring *name_ring_new(unsigned capacity) {
    auto *ring = g_new0(name_ring, 1);
    ring->values = g_hash_table_new(g_str_hash, g_str_equal);
    ring->names = g_new0(char *, capacity);
    ring->capacity = capacity;
    return ring;
}

name_ring *name_ring_free(name_ring *ring) {
    if (!ring)
        return nullptr;
    g_hash_table_destroy(ring->values);
    for (unsigned i = 0; i < ring->capacity; i++)
        g_free(ring->names[i]);
    g_free(ring->names);
    g_free(ring);
    return nullptr;
}

void name_ring_add(name_ring *ring, const char *name, unsigned value) {
    if (g_hash_table_contains(ring->values, name))
        return;
    char *&slot = ring->names[ring->oldest];
    if (slot) {
        g_hash_table_remove(ring->values, slot);
        g_free(slot);
    }
    slot = g_strdup(name);
    g_hash_table_insert(ring->values, slot, GUINT_TO_POINTER(value));
    ring->oldest = (ring->oldest + 1) % ring->capacity;
}

unsigned name_ring_get(const name_ring *ring, const char *name) {
    return GPOINTER_TO_UINT(g_hash_table_lookup(ring->values, name));
}

}  // namespace usage_statistics
