-- A small sample of the business suite's databases: the company directory `opp`
-- and one company-year database (company 1, year 2026).
CREATE DATABASE IF NOT EXISTS opp;
CREATE TABLE IF NOT EXISTS opp.matpod (
  sifra int NOT NULL PRIMARY KEY,
  naziv varchar(100) NOT NULL
);
INSERT IGNORE INTO opp.matpod VALUES (1, 'Primer d.o.o. Beograd'), (2, 'Druga firma a.d.');

CREATE DATABASE IF NOT EXISTS opp0012026;
USE opp0012026;
CREATE TABLE IF NOT EXISTS build (build int NOT NULL);
INSERT INTO build SELECT 16120 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM build);
CREATE TABLE IF NOT EXISTS objekti (
  sifra int NOT NULL PRIMARY KEY,
  naziv varchar(60) NOT NULL,
  sifobj int NOT NULL DEFAULT 0
);
INSERT IGNORE INTO objekti VALUES (1, 'Magacin centrala', 1), (2, 'Prodavnica Vracar', 2), (15, 'Servis', 3);
CREATE TABLE IF NOT EXISTS artikli (
  sifra int NOT NULL PRIMARY KEY,
  naziv varchar(80) NOT NULL,
  cena decimal(12,2) NOT NULL DEFAULT 0
);
INSERT IGNORE INTO artikli VALUES (1001, 'Papir A4', 650.00), (1002, 'Toner', 8900.50);
CREATE TABLE IF NOT EXISTS dokumenta (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  vrsta int NOT NULL,
  datum date NOT NULL,
  iznos decimal(14,2) NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS dokumenta_log (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  dok_id int NOT NULL,
  opis varchar(100)
);
-- a table without a primary key: never offered for replication
CREATE TABLE IF NOT EXISTS promet_bez_kljuca (
  datum date,
  iznos decimal(14,2)
);
CREATE TABLE IF NOT EXISTS blagajna_stavke (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  iznos decimal(14,2) NOT NULL
);
-- Tables of the "Tipovi pravila" categories: while a box is clear its tables get
-- no rules (Blagajna blg%, Servis dt_srv%, Fin.izvešt. finiz%, HMS hot_%, Zarade ld%,
-- Stal.sred. os% except ostanal, Kadrovska puk_%).
CREATE TABLE IF NOT EXISTS blg_kasa (
  id int NOT NULL AUTO_INCREMENT PRIMARY KEY,
  datum date NOT NULL,
  iznos decimal(14,2) NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS dt_srv_nalozi (
  broj int NOT NULL PRIMARY KEY,
  opis varchar(100)
);
CREATE TABLE IF NOT EXISTS finiz_bilans (
  godina int NOT NULL,
  konto varchar(10) NOT NULL,
  iznos decimal(14,2) NOT NULL DEFAULT 0,
  PRIMARY KEY (godina, konto)
);
CREATE TABLE IF NOT EXISTS hot_sobe (
  sifra int NOT NULL PRIMARY KEY,
  naziv varchar(40) NOT NULL
);
CREATE TABLE IF NOT EXISTS ld_obracun (
  mesec int NOT NULL,
  radnik int NOT NULL,
  neto decimal(12,2) NOT NULL DEFAULT 0,
  PRIMARY KEY (mesec, radnik)
);
CREATE TABLE IF NOT EXISTS puk_radnici (
  sifra int NOT NULL PRIMARY KEY,
  ime varchar(60) NOT NULL
);
-- osnovna belongs to Stal.sred.; ostanal keeps its rules with that box clear
CREATE TABLE IF NOT EXISTS osnovna (
  inventarni int NOT NULL PRIMARY KEY,
  naziv varchar(60) NOT NULL
);
CREATE TABLE IF NOT EXISTS ostanal (
  id int NOT NULL PRIMARY KEY,
  opis varchar(60)
);
-- offered; its rules are made anew at every choice (a LIKE 'pos_%' clean-up matches it)
CREATE TABLE IF NOT EXISTS posao (
  id int NOT NULL PRIMARY KEY,
  opis varchar(60)
);
INSERT IGNORE INTO blg_kasa VALUES (1, '2026-01-05', 1500.00);
INSERT IGNORE INTO osnovna VALUES (1, 'Racunar'), (2, 'Sto');
INSERT IGNORE INTO ostanal VALUES (1, 'Ostalo');

-- the suite's own trigger on a table that may be replicated
DROP TRIGGER IF EXISTS insDok;
CREATE TRIGGER insDok AFTER INSERT ON dokumenta FOR EACH ROW
  INSERT INTO dokumenta_log (dok_id, opis) VALUES (NEW.id, 'novi dokument');
