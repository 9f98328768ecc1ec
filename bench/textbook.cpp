// The textbook line echo that lineecho is measured against: std::getline
// into a std::string and std::endl after every line.
#include <fstream>
#include <iostream>
#include <string>

int main() {
  std::ifstream in("myFileIn.txt");
  if (!in.is_open()) {
    std::cout << "Sorry I could not open myFileIn.txt" << std::endl;
    return 1;
  }
  std::string line;
  while (!in.eof()) {
    std::getline(in, line);
    std::cout << line << std::endl;
  }
  return 0;
}
