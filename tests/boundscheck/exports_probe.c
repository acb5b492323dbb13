/* An otherwise empty shared library: the bounds-checked library is linked in
 * whole, so its dynamic symbol table shows what the library exports. */
int boundscheck_exports_probe_anchor;
