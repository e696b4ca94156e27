// Keeps a deliverable linkable while its modules are still being added.
namespace kst_deliverable {
int linked = 1;
}
