// The table of country rules (filled as countries gain rules of their own).
namespace orbisto {}
