// Built with contraction allowed, to show that the fused-operation check notices what it must
// not find in the module: a multiply whose sum the compiler may fuse.
double fused_probe(double a, double b, double c) { return a * b + c; }
float fused_probe_float(float a, float b, float c) { return a * b - c; }
