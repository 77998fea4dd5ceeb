# With a prefix outside the linker's search path, record the library folder in the program.
c++ -std=c++17 ${CXXFLAGS:-} -o login-pc login.cpp $(pkg-config --cflags --libs kyaccount) \
    -Wl,-rpath,"$(pkg-config --variable=libdir kyaccount)"
