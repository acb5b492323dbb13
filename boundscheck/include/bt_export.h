/* Symbol visibility of the libraries: everything is hidden unless a public
 * header marks it BT_EXPORT. */
#ifndef BT_EXPORT_H
#define BT_EXPORT_H

#define BT_EXPORT __attribute__((visibility("default")))

#endif
