// Placeholder so the hub library has a source until the hub is written.
namespace zt::hub { int placeholder() { return 0; } }
