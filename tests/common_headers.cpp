// Compiles the header every test target shares (GoogleTest and the standard headers the tests
// use most), precompiled once here and reused by each test; this file itself holds nothing.
