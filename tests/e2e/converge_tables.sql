-- Tables of the convergence test, at every site before Start (no site key range: keys
-- are chosen by the business software, so two sites can insert the same one).
CREATE TABLE IF NOT EXISTS sukobi (
  id int NOT NULL PRIMARY KEY,
  naziv varchar(50) NULL
);
-- A counter whose increments at different sites must add up (a rule at the hub).
CREATE TABLE IF NOT EXISTS brojaci (
  id int NOT NULL PRIMARY KEY,
  stanje int NOT NULL
);
